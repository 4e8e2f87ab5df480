#pragma once
// What the sign-in routes are built with; the router's collaborators carry one of these.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "pair/login_sessions.h"
#include "state/db_time.h"

namespace kep {

class DeviceRepository;
class BrowserPin;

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

}  // namespace kep
