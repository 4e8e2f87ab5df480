#pragma once
// The sign-in routes under /api/v1/login: a browser on the hub's own page signs in by a phone's approval, by a
// one-time admin link or by the browser PIN; paired devices set, show and remove that PIN.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "pair/login_sessions.h"
#include "state/db_time.h"

namespace kep {

class DeviceRepository;
class BrowserPin;

// What the sign-in routes are built with.
struct LoginApiDeps {
  DeviceRepository* devices = nullptr;
  LoginSessions* logins = nullptr;
  BrowserPin* pin = nullptr;
  std::string hubId;
  std::string fingerprint;
  // The hub's own port, for an admin link whose request named a host that is not the hub's.
  int port = 0;
  // Runs after every sign-in: spends the setup token when there is one and records the claim.
  std::function<void()> onSignedIn;
  // The hub's own host names and addresses (the browser guard's list), and its LAN addresses in rank order.
  std::function<std::vector<std::string>()> ownHosts;
  std::function<boost::asio::awaitable<std::vector<std::string>>()> lanAddresses;
  Clock wallNow = dbNow;
  std::function<PairInstant()> monoNow = [] { return PairClock::now(); };
};

// The group mounted at /api/v1/login; paths it does not know are declined.
GroupHandler loginRouter(LoginApiDeps deps);

// A sign-in name: trimmed, at most 80 characters (never cut inside one), "Browser" when empty.
std::string signInName(std::string_view text);

// The group at /api/v1/login, its bodies under the small cap.
void addLoginRoutes(Router& router, LoginApiDeps deps);

}  // namespace kep
