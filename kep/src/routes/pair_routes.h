#pragma once
// The pairing routes under /api/v1/pair: offers and their QR image, the first admin's setup claim, a new phone's
// claim, token renewal, device names, the device list and unpairing.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "api/router.h"
#include "pair/login_sessions.h"
#include "pair/pairing_session.h"
#include "state/db_time.h"

namespace kep {

class DeviceRepository;

// What the pairing routes are built with.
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

// The group mounted at /api/v1/pair; paths it does not know are declined.
GroupHandler pairingRouter(PairingApiDeps deps);

// The host and port of the URI the request was sent to, from its Host header; the host bracketed when it holds a
// colon, the port the scheme's own when the header names none.
struct RequestedHost {
  std::string host;
  int port = 0;
};
RequestedHost requestedHost(const Request& req);

// A monotonic instant as the hub's local wall time, "2026-12-15T09:10:00.000" without a zone.
std::string localTimeText(PairInstant at, const Clock& wallNow, const std::function<PairInstant()>& monoNow);

// The group at /api/v1/pair, its bodies under the small cap.
void addPairingRoutes(Router& router, PairingApiDeps deps);

}  // namespace kep
