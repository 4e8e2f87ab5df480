#pragma once
// The host-disk routes under /api/v1/storage/host, registered on the storage router before its own routes.

#include "api/router.h"

namespace kep {

class HostDiskSetup;

// Registers the seven routes on `router`, whose paths are relative to /api/v1/storage.
void hostDiskRouter(Router& router, HostDiskSetup& setup);

}  // namespace kep
