#pragma once
// The remote-access routes: the status, the status for a caller, and the two switches.

#include "api/router.h"

namespace kep {

class PushHub;
class RemoteService;
struct RemoteSwitchOrigin;

// The origin of a switch request: who asked, by which road.
RemoteSwitchOrigin remoteSwitchOrigin(const Caller* caller, bool relayed);

RemoteRoutes remoteRoutes(RemoteService& remote, PushHub* push);

}  // namespace kep
