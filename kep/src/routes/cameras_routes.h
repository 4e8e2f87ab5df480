#pragma once
// The camera routes under /api/v1/cameras: the list, add, edit, remove and one camera. The account's password
// never appears in a reply; stream URLs keep the user name and show "***" for the password.

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/kep_error.h"
#include "api/router.h"
#include "nv_core/discovery/camera_scanner.h"
#include "nv_core/models/camera.h"

namespace kep {

class CameraService;
class ClockKeeper;
class NetworkRepository;
class OsdNameControl;
class VendorSessions;

struct CamerasRouterDeps {
  CameraService* cameras = nullptr;
  std::function<bool(const nv::Camera&)> holdsBack;  // the sign-in watch's test; empty holds nothing back
  ClockKeeper* clocks = nullptr;                     // no clock routes without it
  NetworkRepository* network = nullptr;              // the saved scan subnets
  std::function<Json()> interfaces;                  // the hub's IPv4 interfaces as JSON objects
  // The camera scan; nv::scanCameras when empty.
  std::function<boost::asio::awaitable<std::vector<nv::DiscoveredCamera>>(nv::ScanRequest)> scan;
  VendorSessions* vendorSessions = nullptr;  // no maker routes without it
  // Reports a camera whose maker sign-in was refused to the sign-in watch, without waiting.
  std::function<void(const nv::Camera&, std::string reason)> suspectSignIn;
  // The on-screen name of the cameras; when empty, one that borrows the vendor sessions' clients.
  std::shared_ptr<OsdNameControl> osdNames;
  // After a reboot: the camera's held maker client is let go, so that the next maker request signs in afresh.
  // When empty, the vendor sessions' own.
  std::function<void(const std::string& cameraKey)> dropHeldClient;
};

// The camera as the API serves it.
Json cameraJson(const nv::Camera& camera);

// True for an IPv4 or IPv6 literal (bracketed or not) or a DNS name, without a port.
bool isCameraHost(std::string_view host);

GroupHandler camerasRouter(CamerasRouterDeps deps);
// Parts of the router kept in their own file, added at their places in the route order.
void addClockRoutes(Router& router, const CamerasRouterDeps& deps);
void addFindRoutes(Router& router, const CamerasRouterDeps& deps);
void addMakerControlRoutes(Router& router, const CamerasRouterDeps& deps);

// The group at /api/v1/cameras.
void addCamerasRoutes(Router& router, CamerasRouterDeps deps);

}  // namespace kep
