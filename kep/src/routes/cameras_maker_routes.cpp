// The maker-interface routes of one camera: GET and PUT of its white light ("spotlight") and its microphone
// capture, through the held maker clients.

#include "routes/cameras_routes.h"
#include "routes/vendor_replies.h"
#include "nv_core/logging.h"
#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;

namespace {

std::string makeOf(const nv::Camera& c) {
  if (c.profile && c.profile->brand) return *c.profile->brand;
  return c.manufacturer.value_or("this make");
}

Json spotlightJson(const SpotlightState& s) {
  Json j = Json::object();
  j["on"] = s.on ? Json(*s.on) : Json(nullptr);
  if (s.brightness) j["brightness"] = *s.brightness;
  if (s.mode) j["mode"] = *s.mode;
  return j;
}

Json microphoneJson(const MicrophoneState& m) { return Json{{"on", m.on}, {"semantic", m.semantic}}; }

struct MakerRoutes {
  CameraService* cameras;
  std::function<bool(const nv::Camera&)> holdsBack;
  VendorSessions* sessions;
  SignInSuspect suspect;

  template <typename State>
  asio::awaitable<Response> read(Request& req, std::string what,
                                 std::function<asio::awaitable<std::optional<State>>(VendorControlClient&)> readOp,
                                 std::function<Json(const State&)> toJson) const {
    auto resolved = resolveTarget(*cameras, holdsBack, req.params["rawId"]);
    if (auto* r = std::get_if<Response>(&resolved)) co_return std::move(*r);
    VendorTarget target = std::get<VendorTarget>(std::move(resolved));
    if (auto r = resting(*sessions, target, what)) co_return std::move(*r);
    VendorClientPtr client = sessions->clientFor(target.camera, target.account);
    if (!client) {
      nv::coreLog("vendor " + target.camera.name + ": no manufacturer API the hub speaks for " + makeOf(target.camera) +
                  "; " + what + " not asked");
      co_return okResponse(Json{{"paired", false}, {what, nullptr}});
    }
    const std::string name = target.camera.name;
    VendorCall call = [readOp, toJson, what, name](VendorClientPtr c) -> asio::awaitable<Response> {
      const std::optional<State> state = co_await readOp(*c);
      nv::coreLog("vendor " + name + ": " + what + " " + (state ? state->text() : std::string("not published")));
      co_return okResponse(Json{{"paired", true}, {what, state ? toJson(*state) : Json(nullptr)}});
    };
    co_return co_await onSession(*sessions, suspect, std::move(target), what, std::move(client), std::move(call));
  }

  asio::awaitable<Response> write(Request& req, std::string what,
                                  std::function<asio::awaitable<void>(VendorControlClient&, bool)> apply) const {
    auto resolved = resolveTarget(*cameras, holdsBack, req.params["rawId"]);
    if (auto* r = std::get_if<Response>(&resolved)) co_return std::move(*r);
    VendorTarget target = std::get<VendorTarget>(std::move(resolved));
    std::optional<Response> refused;
    const std::optional<Json> body = objectBody(req.body, refused, true);
    if (!body) co_return std::move(*refused);
    const Json& b = *body;
    auto onIt = b.find("on");
    if (onIt == b.end() || !onIt->is_boolean()) co_return errorResponse("on must be true or false", 400);
    const bool on = onIt->get<bool>();
    if (auto r = resting(*sessions, target, what)) co_return std::move(*r);
    VendorClientPtr client = sessions->clientFor(target.camera, target.account);
    if (!client) {
      nv::coreLog("vendor " + target.camera.name + ": no manufacturer API; " + what + " not switched");
      co_return errorResponse("the hub has no manufacturer API for this camera, so it cannot switch its " + what, 422);
    }
    const std::string name = target.camera.name;
    VendorCall call = [apply, on, what, name](VendorClientPtr c) -> asio::awaitable<Response> {
      co_await apply(*c, on);
      nv::coreLog("vendor " + name + ": " + what + " switched " + (on ? "on" : "off"));
      co_return okResponse(Json{{"on", on}});
    };
    co_return co_await onSession(*sessions, suspect, std::move(target), what, std::move(client), std::move(call));
  }
};

}  // namespace

void addMakerControlRoutes(Router& router, const CamerasRouterDeps& deps) {
  if (!deps.cameras || !deps.vendorSessions) return;
  auto routes =
      std::make_shared<MakerRoutes>(MakerRoutes{deps.cameras, deps.holdsBack, deps.vendorSessions, deps.suspectSignIn});
  router.add("GET", "/<rawId>/spotlight", [routes](Request& req) {
    return routes->read<SpotlightState>(
        req, "spotlight", [](VendorControlClient& c) { return c.readSpotlight(); }, spotlightJson);
  });
  router.add("PUT", "/<rawId>/spotlight", [routes](Request& req) {
    return routes->write(req, "spotlight", [](VendorControlClient& c, bool on) { return c.setSpotlight(on); });
  });
  router.add("GET", "/<rawId>/microphone", [routes](Request& req) {
    return routes->read<MicrophoneState>(
        req, "microphone", [](VendorControlClient& c) { return c.readMicrophone(); }, microphoneJson);
  });
  router.add("PUT", "/<rawId>/microphone", [routes](Request& req) {
    return routes->write(req, "microphone", [](VendorControlClient& c, bool on) { return c.setMicrophone(on); });
  });
}

}  // namespace kep
