/*
 * Holds the pairing offer, the admin setup token and the claim record, three states that do not
 * call each other. An offer goes from open() to its end in claim(), by a right code, by lateness
 * or by too many wrong codes. The setup token and its link tokens share a single redemption. The
 * claim time is kept in the settings table, where the first one written stays.
 */
#include "pair/pairing_session.h"

#include <algorithm>

#include "nv_core/models/iso_time.h"
#include "state/device_repository.h"
#include "state/hub_database.h"
#include "state/hub_settings.h"

namespace kep {

namespace {
constexpr std::string_view kClaimKey = "hub.claimedAt";
}

bool constantTimeEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

std::string pairingToken() { return randomToken(16); }

std::string_view wireName(PairingRefusal r) noexcept {
  switch (r) {
    case PairingRefusal::noOfferOpen: return "noOfferOpen";
    case PairingRefusal::expired: return "expired";
    case PairingRefusal::wrongCode: return "wrongCode";
  }
  return "noOfferOpen";
}

std::string_view message(PairingRefusal r) noexcept {
  switch (r) {
    case PairingRefusal::noOfferOpen: return "no pairing is open";
    case PairingRefusal::expired: return "that code has expired";
    case PairingRefusal::wrongCode: return "that code does not match";
  }
  return "no pairing is open";
}

std::string toString(PairingRefusal r) { return "PairingRefusal." + std::string(wireName(r)); }

std::string PairingSession::open(PairInstant now) {
  reset();
  code_ = pairingToken();
  openedAt_ = now;
  return *code_;
}

std::optional<PairingRefusal> PairingSession::claim(std::string_view candidate, PairInstant now,
                                                    std::string_view source) {
  if (!code_ || claimed_) return PairingRefusal::noOfferOpen;
  // The last instant still counts: with the default 600 seconds, a claim exactly 600 seconds after
  // opening can succeed. The first later claim hears expired and closes the offer, so the next one
  // hears noOfferOpen.
  if (now > *openedAt_ + ttl_) {
    reset();
    return PairingRefusal::expired;
  }
  auto mine = wrongBySource_.find(source);
  // Checked before the code is compared, so a shut-out address learns nothing from a right guess,
  // and its further tries do not use up the bound shared by all addresses.
  if (mine != wrongBySource_.end() && mine->second >= maxAttempts_) return PairingRefusal::noOfferOpen;
  if (constantTimeEquals(candidate, *code_)) {
    claimed_ = true;
    code_.reset();
    return std::nullopt;
  }
  if (mine == wrongBySource_.end()) mine = wrongBySource_.emplace(std::string(source), 0).first;
  ++mine->second;
  // reset() empties wrongBySource_, so mine must not be used after this line. The call that
  // reaches the bound still answers wrongCode; later ones find no offer.
  if (++wrongCodes_ >= maxWrongCodes_) reset();
  return PairingRefusal::wrongCode;
}

void PairingSession::reset() {
  code_.reset();
  openedAt_.reset();
  wrongBySource_.clear();
  wrongCodes_ = 0;
  claimed_ = false;
}

std::optional<std::string> PairingSession::currentCode() const {
  if (!code_ || claimed_) return std::nullopt;
  return code_;
}

std::optional<PairInstant> PairingSession::expiresAt() const {
  if (!openedAt_) return std::nullopt;
  return *openedAt_ + ttl_;
}

AdminSetupToken::AdminSetupToken() : token_(pairingToken()) {}

void AdminSetupToken::spend() {
  used_ = true;
  links_.clear();
}

std::string AdminSetupToken::linkFor(std::string requestId) {
  std::string token = pairingToken();
  // New links go to the back, so an eleventh one pushes out the first, whose token then no longer
  // redeems.
  links_.emplace_back(token, std::move(requestId));
  while (links_.size() > kMaxLinkTokens) links_.erase(links_.begin());
  return token;
}

std::optional<std::string> AdminSetupToken::redeem(std::string_view candidate) {
  if (used_) return std::nullopt;
  std::optional<std::string> result;
  if (constantTimeEquals(candidate, token_)) result = std::string();
  // Every entry is compared, so the answer's timing does not tell which one matched.
  for (const auto& [link, request] : links_) {
    if (link.size() == candidate.size() && constantTimeEquals(candidate, link)) result = request;
  }
  // One match ends them all: the setup token and the remaining link tokens stop working with it.
  if (result) spend();
  return result;
}

std::optional<UtcTime> HubClaim::claimedAt() {
  auto value = readHubSetting(db_, kClaimKey);
  if (!value) return std::nullopt;
  return nv::parseIsoTime(*value);
}

bool HubClaim::isClaimed() {
  if (claimedAt()) return true;
  std::optional<std::string> first;
  {
    // MIN over an empty table still yields one row, with NULL in it, so getting a row does not by
    // itself mean that a device exists.
    auto st = db_.prepare("SELECT MIN(paired_at) AS at FROM devices");
    if (st.step()) first = st.text("at");
  }
  if (!first) return false;
  auto at = nv::parseIsoTime(*first);
  // Records the earliest pairing time, or the present time when the stored text does not parse;
  // the hub counts as claimed either way.
  claim(at ? *at : now_());
  return true;
}

void HubClaim::claim(std::optional<UtcTime> at) {
  db_.run("INSERT OR IGNORE INTO hub_settings (key, value) VALUES (?, ?)", kClaimKey, formatDbTime(at ? *at : now_()));
}

}  // namespace kep
