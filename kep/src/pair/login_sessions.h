#pragma once

// Short-lived secrets with which a browser on the hub's own page signs in without a password: sign-in requests
// that a paired phone approves, and one-time admin links. Memory only; a restart forgets them.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pair/pairing_session.h"

namespace kep {

struct LoginRequest {
  std::string id;             // 9 random bytes, 12 characters
  std::string collectSecret;  // 24 random bytes, 32 characters
  std::string name;           // at most 80 characters
  std::string address;
  PairInstant expiresAt{};
  bool approved = false;
};

enum class LoginCollect { pending, approved, gone };
std::string toString(LoginCollect c);  // "LoginCollect.pending"

struct LoginCollectResult {
  LoginCollect state = LoginCollect::gone;
  std::optional<LoginRequest> request;  // set for approved
};

class LoginSessions {
 public:
  static constexpr std::size_t kMaxNameChars = 80;
  // Open requests one source address may hold: a browser and its reload, and no more.
  static constexpr std::size_t kMaxPerAddress = 2;

  explicit LoginSessions(std::chrono::seconds requestTtl = std::chrono::seconds(120),
                         std::chrono::seconds linkTtl = std::chrono::seconds(60), std::size_t maxRequests = 5)
      : requestTtl_(requestTtl), linkTtl_(linkTtl), maxRequests_(maxRequests) {}

  static std::string randomToken(std::size_t bytes);

  void prune(PairInstant now);
  // None while the address holds its most requests, or while the most addresses hold requests and this is not
  // one of them (approved ones not yet collected count too). So no address can crowd out another.
  std::optional<LoginRequest> request(std::string address, std::string_view name, PairInstant now);
  // Live requests opened from the address.
  std::size_t heldFrom(std::string_view address, PairInstant now);
  std::optional<LoginRequest> find(std::string_view id, PairInstant now);
  bool approve(std::string_view id, PairInstant now);
  LoginCollectResult collect(std::string_view id, std::string_view secret, PairInstant now);
  std::string adminLink(PairInstant now);
  // True once for a live token, then never again.
  bool redeemLink(std::string_view token, PairInstant now);

 private:
  std::chrono::seconds requestTtl_;
  std::chrono::seconds linkTtl_;
  std::size_t maxRequests_;                                 // distinct addresses with open requests
  std::vector<LoginRequest> requests_;                      // in order of creation
  std::vector<std::pair<std::string, PairInstant>> links_;  // token, expiry
};

}  // namespace kep
