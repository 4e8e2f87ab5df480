#pragma once
// What the camera-control routes share: the camera and account a request controls, the replies for a camera that
// is missing, has no account or is held back, and the reading of a control body.

#include <exception>
#include <optional>
#include <string>

#include "routes/cameras_routes.h"

namespace kep {

// The account the hub uses for a camera: its ONVIF address and the first stream's user name and password.
struct ControlAccount {
  std::string host;
  std::string password;
  std::string username;
};

struct ControlTarget {
  nv::Camera camera;
  ControlAccount account;
};

// None without streams or without a user name in the first stream's URL.
std::optional<ControlAccount> controlAccountFor(const nv::Camera& camera);

Response noSuchCameraReply();
// The 409 of a camera the sign-in watch holds back; logs that the camera is not asked.
Response heldBackReply(const nv::Camera& camera);
// No camera 404, no account 422, held 409, in that order; a held camera is not asked anything.
std::optional<ControlTarget> resolveTarget(const CamerasRouterDeps& deps, const std::string& id,
                                           std::optional<Response>& reply);
// The body as an object: an empty body is an empty object; not JSON, or JSON but no object, is a 400.
std::optional<Json> controlBody(const Request& req, std::optional<Response>& reply);
// The full text of an ONVIF failure with secrets and the password taken out.
std::string cameraFailureText(const std::exception_ptr& error, const std::string& password);

// The name control whose maker doors are the vendor sessions' borrowed clients; none without sessions.
std::shared_ptr<OsdNameControl> osdNameControlOver(VendorSessions* sessions);

void addPtzLightRoutes(Router& router, const CamerasRouterDeps& deps);
void addOsdRebootRoutes(Router& router, const CamerasRouterDeps& deps);
void addEncoderRoutes(Router& router, const CamerasRouterDeps& deps);
// The rename of a camera that shows its name on its video: the name must fit, and is written there too.
boost::asio::awaitable<Response> renameShown(const CamerasRouterDeps& deps, Request& req, std::string id,
                                             std::string name);

}  // namespace kep
