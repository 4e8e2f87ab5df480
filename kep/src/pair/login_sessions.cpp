/*
 * Keeps two lists in memory, sign-in requests and one-time link tokens, and drops what has expired
 * from both before it answers a call. A sign-in runs from request() through approve() to
 * collect(): the id names the entry, while the separate collectSecret lets the browser that opened
 * it fetch the approved result. collect() and redeemLink() erase what they accept, so each
 * succeeds once per entry.
 */
#include "pair/login_sessions.h"

#include <algorithm>

#include "state/device_repository.h"

namespace kep {

namespace {

// The first `max` code points of a UTF-8 text, never a cut inside a character.
std::string cutToChars(std::string_view s, std::size_t max) {
  std::size_t chars = 0, i = 0;
  while (i < s.size()) {
    if (chars == max) return std::string(s.substr(0, i));
    // Steps over the first byte of a character, then over its continuation bytes (10xxxxxx). With
    // max 1, "éa" has i = 2 after the first round, and the next round cuts there, keeping both
    // bytes of the é.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(s);
}

}  // namespace

std::string toString(LoginCollect c) {
  switch (c) {
    case LoginCollect::pending: return "LoginCollect.pending";
    case LoginCollect::approved: return "LoginCollect.approved";
    case LoginCollect::gone: return "LoginCollect.gone";
  }
  return "LoginCollect.gone";
}

std::string LoginSessions::randomToken(std::size_t bytes) { return kep::randomToken(bytes); }

void LoginSessions::prune(PairInstant now) {
  // An entry is live only while now is before its expiry; at the very instant of expiry it goes.
  std::erase_if(requests_, [&](const LoginRequest& r) { return !(now < r.expiresAt); });
  std::erase_if(links_, [&](const auto& l) { return !(now < l.second); });
}

std::optional<LoginRequest> LoginSessions::request(std::string address, std::string_view name, PairInstant now) {
  prune(now);
  const std::size_t mine = heldFrom(address, now);
  if (mine >= kMaxPerAddress) return std::nullopt;
  // Only an address new to the list is held to the count of addresses; one that already has a
  // request may open its second. With the defaults the list thus tops out at 5 addresses times 2,
  // 10 requests.
  if (mine == 0) {
    std::vector<std::string_view> addresses;
    for (const auto& held : requests_)
      if (std::find(addresses.begin(), addresses.end(), held.address) == addresses.end())
        addresses.push_back(held.address);
    if (addresses.size() >= maxRequests_) return std::nullopt;
  }
  LoginRequest r;
  r.id = randomToken(9);
  r.collectSecret = randomToken(24);
  r.name = cutToChars(name, kMaxNameChars);
  r.address = std::move(address);
  r.expiresAt = now + requestTtl_;
  requests_.push_back(r);
  return r;
}

std::size_t LoginSessions::heldFrom(std::string_view address, PairInstant now) {
  prune(now);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const LoginRequest& r) { return r.address == address; }));
}

std::optional<LoginRequest> LoginSessions::find(std::string_view id, PairInstant now) {
  prune(now);
  for (const auto& r : requests_)
    if (r.id == id) return r;
  return std::nullopt;
}

bool LoginSessions::approve(std::string_view id, PairInstant now) {
  prune(now);
  for (auto& r : requests_) {
    if (r.id == id) {
      r.approved = true;
      return true;
    }
  }
  return false;
}

LoginCollectResult LoginSessions::collect(std::string_view id, std::string_view secret, PairInstant now) {
  prune(now);
  auto it = std::find_if(requests_.begin(), requests_.end(), [&](const LoginRequest& r) { return r.id == id; });
  // An unknown id, an expired one and a wrong secret all give the default result, gone, so the
  // answer does not say which it was.
  if (it == requests_.end() || !constantTimeEquals(secret, it->collectSecret)) return {};
  if (!it->approved) return {LoginCollect::pending, std::nullopt};
  // The entry is copied out before the erase, which invalidates the iterator.
  LoginCollectResult out{LoginCollect::approved, *it};
  requests_.erase(it);
  return out;
}

std::string LoginSessions::adminLink(PairInstant now) {
  prune(now);
  std::string token = randomToken(24);
  links_.emplace_back(token, now + linkTtl_);
  return token;
}

bool LoginSessions::redeemLink(std::string_view token, PairInstant now) {
  prune(now);
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->first.size() == token.size() && constantTimeEquals(token, it->first)) {
      links_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace kep
