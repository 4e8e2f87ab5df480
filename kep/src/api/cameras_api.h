#pragma once
// The camera routes under /api/v1/cameras: the list, add, edit, remove and one camera. The account's password
// never appears in a reply; stream URLs keep the user name and show "***" for the password.

#include <functional>

#include "api/kep_error.h"
#include "api/router.h"
#include "nv_core/models/camera.h"

namespace kep {

class CameraService;

struct CamerasRouterDeps {
  CameraService* cameras = nullptr;
  std::function<bool(const nv::Camera&)> holdsBack;  // the sign-in watch's test; empty holds nothing back
};

// The camera as the API serves it.
Json cameraJson(const nv::Camera& camera);

// True for an IPv4 or IPv6 literal (bracketed or not) or a DNS name, without a port.
bool isCameraHost(std::string_view host);

GroupHandler camerasRouter(CamerasRouterDeps deps);

}  // namespace kep
