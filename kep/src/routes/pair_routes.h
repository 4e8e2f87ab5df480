#pragma once
// The pairing routes under /api/v1/pair: offers and their QR image, the first admin's setup claim, a new phone's
// claim, token renewal, device names, the device list and unpairing.

#include <functional>
#include <string>

#include "routes/pair_routes_deps.h"
#include "api/router.h"

namespace kep {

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

}  // namespace kep
