#pragma once

// The three pieces of state that decide who may pair: the offer a paired device opens for a further phone, the
// admin setup token of an unpaired hub, and the record of the hub's first claim. The offer and the token live
// in memory only, so a restart closes the offer and makes a fresh token while the hub is still unpaired.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/db_time.h"

namespace kep {

class HubDatabase;

// Offers and sign-in requests expire on the monotonic clock; only the answers turn it into wall time.
using PairClock = std::chrono::steady_clock;
using PairInstant = PairClock::time_point;

// Equal texts, looked at in full whatever the first difference: the time taken says nothing about a secret.
bool constantTimeEquals(std::string_view a, std::string_view b) noexcept;

// 16 secure-random bytes in base64url without padding: 22 characters.
std::string pairingToken();

enum class PairingRefusal { noOfferOpen, expired, wrongCode };

std::string_view wireName(PairingRefusal r) noexcept;  // "noOfferOpen"
std::string_view message(PairingRefusal r) noexcept;   // "no pairing is open"
std::string toString(PairingRefusal r);                // "PairingRefusal.noOfferOpen"

// Wrong codes are counted per source address: the fifth from one address shuts that address out of the offer,
// so a neighbour who guesses cannot keep the phone from pairing; a bound on the wrong codes of all addresses
// together still closes the offer for everyone.
class PairingSession {
 public:
  static constexpr int kMaxWrongCodes = 100;

  explicit PairingSession(std::chrono::seconds ttl = std::chrono::seconds(600), int maxAttempts = 5,
                          int maxWrongCodes = kMaxWrongCodes)
      : ttl_(ttl), maxAttempts_(maxAttempts), maxWrongCodes_(maxWrongCodes) {}

  // Opens a new offer, replacing any earlier one, and gives its code.
  std::string open(PairInstant now);
  // None when the code was right. `source` is the caller's address (empty for a request with none); an address
  // that has sent its allowance of wrong codes finds no offer open, whatever it sends.
  std::optional<PairingRefusal> claim(std::string_view candidate, PairInstant now, std::string_view source = {});
  void reset();

  std::optional<std::string> currentCode() const;
  // Stays after a claim and after the time ran out, until a reset or a new offer.
  std::optional<PairInstant> expiresAt() const;
  std::chrono::seconds ttl() const { return ttl_; }

 private:
  std::chrono::seconds ttl_;
  int maxAttempts_;
  int maxWrongCodes_;
  std::optional<std::string> code_;
  std::optional<PairInstant> openedAt_;
  // At most maxWrongCodes_ entries: each holds at least one wrong code of this offer.
  std::map<std::string, int, std::less<>> wrongBySource_;
  int wrongCodes_ = 0;
  bool claimed_ = false;
};

// Lets the first admin into a hub that started with no paired device: by its own value, or by link tokens
// bound to a browser's sign-in request. Used once, then never again in this process.
class AdminSetupToken {
 public:
  static constexpr std::size_t kMaxLinkTokens = 10;

  AdminSetupToken();
  explicit AdminSetupToken(std::string token) : token_(std::move(token)) {}

  // Secret: shown on the TV card and printed once at start, never logged otherwise.
  const std::string& token() const { return token_; }
  bool used() const { return used_; }

  void spend();
  std::string linkFor(std::string requestId);
  // "" for the setup token itself, the bound request id for a link token, none for anything else.
  std::optional<std::string> redeem(std::string_view candidate);

 private:
  std::string token_;
  bool used_ = false;
  std::vector<std::pair<std::string, std::string>> links_;  // link token, request id; oldest first
};

// The one record of when the hub first got an owner: "hub.claimedAt" in the settings table, written once.
class HubClaim {
 public:
  explicit HubClaim(HubDatabase& db, Clock now = dbNow) : db_(db), now_(std::move(now)) {}

  std::optional<UtcTime> claimedAt();
  // True once the hub ever had a device; a hub paired before the record existed gets it back-filled here.
  bool isClaimed();
  // Keeps an earlier recorded time.
  void claim(std::optional<UtcTime> at = std::nullopt);

 private:
  HubDatabase& db_;
  Clock now_;
};

}  // namespace kep
