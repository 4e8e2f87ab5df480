#pragma once
// The remote-access routes: the status, the status for a caller, and the two switches.

#include "api/router.h"

namespace kep {

class PushHub;
class RemoteService;
struct RemoteSwitchOrigin;

// The origin of a switch request: who asked, by which road.
RemoteSwitchOrigin remoteSwitchOrigin(const Caller* caller, bool relayed);

// GET /api/v1/system/remote and .../remote/status, PUT /api/v1/system/remote and .../remote/anywhere.
void addRemoteRoutes(Router& router, RemoteService& remote, PushHub* push);

}  // namespace kep
