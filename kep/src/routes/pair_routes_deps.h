#pragma once
// What the pairing routes are built with; the router's collaborators carry one of these.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "pair/login_sessions.h"
#include "pair/pairing_session.h"
#include "state/db_time.h"

namespace kep {

class DeviceRepository;

struct PairingApiDeps {
  DeviceRepository* devices = nullptr;
  PairingSession* session = nullptr;
  LoginSessions* logins = nullptr;
  // Present only when the hub started unpaired.
  AdminSetupToken* setupToken = nullptr;
  std::string hubId;
  std::string fingerprint;
  int port = 0;
  // The first-owner claim without a token; never open for a request that came through the relay.
  std::function<bool()> firstClaimWindowOpen;
  // Records the hub claim and refreshes what the TV shows.
  std::function<void()> onClaimed;
  // Runs after a device was unpaired (the restream account gets a new password); the answer waits for it.
  std::function<boost::asio::awaitable<void>()> afterUnpair;
  // The relay public key in standard base64.
  std::function<std::string()> remoteKey;
  std::function<boost::asio::awaitable<std::vector<std::string>>()> lanAddresses;
  Clock wallNow = dbNow;
  std::function<PairInstant()> monoNow = [] { return PairClock::now(); };
};

}  // namespace kep
