/*
 * Serves the requests that act on a camera itself: moving it, its day and night mode, the name
 * shown on its video, and a reboot. Routes that contact the camera first turn the id into a
 * ControlTarget through resolveTarget, then check the body, then make the call, so a bad request
 * never reaches the camera. Helpers return nothing and fill `reply` when a request must end early.
 * Overlay changes and reboots are for admins. The corner stored with a camera marks that its shown
 * name follows the hub's, and renameShown uses it to carry a new name over.
 */
#include "routes/camera_control.h"

#include "api/auth.h"
#include "api/router.h"
#include "cameras/camera_service.h"
#include "cameras/osd_name_control.h"
#include "media/media_streams.h"
#include "nv_core/logging.h"
#include "nv_core/models/enum_names.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/onvif/camera_info.h"
#include "nv_core/onvif/camera_ptz_service.h"
#include "nv_core/onvif/onvif_failure.h"
#include "vendor/vendor_sessions.h"

namespace kep {

namespace asio = boost::asio;
using nv::Camera;

// The three account types used here order their strings differently: ControlAccount takes host,
// password, username; OsdLogin takes username, password; nv::CameraAccount takes host, username,
// password. All are plain strings, so a swap would compile and sign in with the wrong values.
std::optional<ControlAccount> controlAccountFor(const Camera& camera) {
  auto account = onvifCredentialsFor(camera);
  if (!account) return std::nullopt;
  return ControlAccount{std::move(account->host), std::move(account->password), std::move(account->username)};
}

namespace {

// A borrowed maker client as the name control's door: its failures pass on unchanged, its close gives it back.
class BorrowedDoor : public OsdDoorClient {
 public:
  explicit BorrowedDoor(VendorClientPtr client) : client_(std::move(client)) {}
  asio::awaitable<std::optional<OsdDoorState>> readOsdName() override {
    std::optional<OsdNameState> state = co_await client_->readOsdName();
    // No state is passed on as none, apart from a failure, which arrives as an exception.
    if (!state) co_return std::nullopt;
    co_return OsdDoorState{state->text, state->corner, state->corners};
  }
  asio::awaitable<void> writeOsdName(std::string text, std::optional<nv::OsdCorner> corner) override {
    co_await client_->writeOsdName(std::move(text), corner);
  }
  void close() override { client_->close(); }

 private:
  VendorClientPtr client_;
};

}  // namespace

// With no sessions the maker stays empty and the control gets no way to borrow a client. Otherwise
// the maker keeps the raw pointer, so `sessions` must outlive the returned control.
std::shared_ptr<OsdNameControl> osdNameControlOver(VendorSessions* sessions) {
  OsdNameControl::ClientMaker doors;
  if (sessions)
    doors = [sessions](const Camera& camera, const std::string& username,
                       const std::string& password) -> std::shared_ptr<OsdDoorClient> {
      VendorClientPtr borrowed = sessions->borrow(camera, username, password);
      // A refused borrow becomes a null door; wrapping it would give a BorrowedDoor whose calls go
      // through a null client.
      if (!borrowed) return nullptr;
      return std::make_shared<BorrowedDoor>(std::move(borrowed));
    };
  return std::make_shared<OsdNameControl>(std::move(doors));
}

Response noSuchCameraReply() { return errorResponse("no such camera", 404, Json{{"code", "NV-KEP-035"}}); }

// A 409 with its own code and reason lets a client tell this from the 502 of a camera that was
// asked and refused.
Response heldBackReply(const Camera& camera) {
  nv::coreLog("control " + camera.name + ": held back for a refused sign-in; the camera is not asked");
  return errorResponse(
      "the camera refuses the sign-in the hub holds for it, so the hub is not signing in to it until it accepts "
      "again; save its new password on the hub",
      409, Json{{"code", "NV-KEP-033"}, {"reason", "signInHeld"}});
}

// Either returns a target or fills `reply`, never neither: the routes dereference `reply` without
// a check. Unknown camera gives 404, no account 422, a held sign-in 409, in that order. The target
// owns its camera and account, so a route can use them across its co_awaits.
std::optional<ControlTarget> resolveTarget(const CamerasRouterDeps& deps, const std::string& id,
                                           std::optional<Response>& reply) {
  auto camera = deps.cameras->byId(id);
  if (!camera) {
    reply = noSuchCameraReply();
    return std::nullopt;
  }
  auto account = controlAccountFor(*camera);
  if (!account) {
    reply = errorResponse("camera has no credentials for ONVIF", 422);
    return std::nullopt;
  }
  // This hook is optional and must be asked before any route contacts the camera, or the hub would
  // go on signing in with a password the camera refuses. An empty hook holds nothing back.
  if (deps.holdsBack && deps.holdsBack(*camera)) {
    reply = heldBackReply(*camera);
    return std::nullopt;
  }
  return ControlTarget{std::move(*camera), std::move(*account)};
}

// Keeps to resolveTarget's contract: without a value, the routes send `reply` as it stands.
std::optional<Json> controlBody(const Request& req, std::optional<Response>& reply) {
  return objectBody(req.body, reply, true);
}

// Error text from a camera exchange can carry the password, so log lines and replies take it from
// here with the password scrubbed.
std::string cameraFailureText(const std::exception_ptr& error, const std::string& password) {
  return scrubbedText(nv::errorText(error), password);
}

namespace {

// The text of a string member, none when absent, null or of another type.
std::optional<std::string> textOf(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Any exception from the camera call ends as a 502, with the same scrubbed words in the log and in
// the reply.
Response refusedReply(const std::exception_ptr& error, const ControlTarget& target) {
  const std::string text = cameraFailureText(error, target.account.password);
  nv::coreLog("control " + target.camera.name + ": the camera refused (" + text + ")");
  return errorResponse("the camera refused: " + text, 502);
}

// An unset corner is sent as an explicit null, so the member is present in the reply either way.
Json cornerOrNull(const std::optional<nv::OsdCorner>& corner) {
  return corner ? Json(std::string(nv::wireName(*corner))) : Json(nullptr);
}

OsdLogin loginOf(const ControlTarget& t) { return OsdLogin{t.account.username, t.account.password}; }

Response osdFailureResponse(const OsdFailureReply& f) {
  Json extra = Json::object();
  if (f.reason) extra["reason"] = *f.reason;
  return errorResponse(nv::ApiError(f.kind, f.error), extra);
}

asio::awaitable<Response> ptzRoute(const CamerasRouterDeps& deps, Request& req) {
  std::optional<Response> reply;
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  auto body = controlBody(req, reply);
  if (!body) co_return std::move(*reply);
  // A missing or non-string action becomes empty text and ends at the 400 for unknown actions.
  const std::string action = textOf(*body, "action").value_or("");
  const nv::CameraPtzService ptz;
  std::string host = target->account.host, password = target->account.password, user = target->account.username;
  // At most one of these two gets a value, and the calls below are chosen by which one it is. An
  // action with neither that is not "home" runs as a stop, so a new action needs its own branch
  // there as well as in the check.
  std::optional<nv::PtzDirection> direction;
  std::optional<std::string> preset;
  if (action == "move") {
    const auto named = textOf(*body, "direction");
    if (named) direction = nv::ptzDirectionFromName(*named);
    // Reached both when no direction was sent and when its name is unknown.
    if (!direction) co_return errorResponse("direction must be one of up, down, left, right, zoomIn, zoomOut", 400);
  } else if (action == "preset") {
    preset = textOf(*body, "preset");
    if (!preset || preset->empty()) co_return errorResponse("preset is required: a token from /ptz/presets", 400);
  } else if (action != "stop" && action != "home") {
    co_return errorResponse("action must be move, stop, home or preset", 400);
  }
  std::exception_ptr failure;
  std::optional<std::string> stopFailed;
  try {
    if (direction) {
      co_await ptz.move(host, *direction, password, user);
    } else if (preset) {
      co_await ptz.gotoPreset(host, *preset, password, user);
    } else if (action == "home") {
      co_await ptz.gotoHome(host, password, user);
    } else {
      // A refused stop comes back as words, while other failures may still throw; both paths must
      // end in an error reply.
      stopFailed = co_await ptz.stopOrWords(host, password, user);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return refusedReply(failure, *target);
  // A camera still moving is never reported stopped.
  if (stopFailed) {
    const std::string text = scrubbedText(*stopFailed, password);
    nv::coreLog("control " + target->camera.name + ": every stop was refused (" + text + ")");
    co_return errorResponse("the camera refused: " + text, 502);
  }
  co_return okResponse(Json{{"action", action}});
}

asio::awaitable<Response> presetsRoute(const CamerasRouterDeps& deps, Request& req) {
  std::optional<Response> reply;
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  const nv::CameraPtzService ptz;
  std::string host = target->account.host, password = target->account.password, user = target->account.username;
  const std::vector<nv::PtzPreset> presets = co_await ptz.presets(host, password, user);
  // Starts as an array so that a camera without presets answers [] and not null. Each token is
  // what the "preset" action expects back.
  Json list = Json::array();
  for (const auto& p : presets) list.push_back(Json{{"token", p.token}, {"name", p.name}});
  co_return okResponse(Json{{"presets", std::move(list)}});
}

asio::awaitable<Response> readLightRoute(const CamerasRouterDeps& deps, Request& req) {
  std::optional<Response> reply;
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  const nv::CameraLightService light;
  std::string host = target->account.host, password = target->account.password, user = target->account.username;
  std::optional<nv::IrCutMode> mode;
  std::exception_ptr failure;
  try {
    mode = co_await light.readIrCutMode(host, password, user);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return refusedReply(failure, *target);
  // A camera that gives no mode without failing answers 200 with a null mode; only an exception
  // becomes the 502.
  co_return okResponse(Json{{"mode", mode ? Json(std::string(nv::wireName(*mode))) : Json(nullptr)}});
}

asio::awaitable<Response> setLightRoute(const CamerasRouterDeps& deps, Request& req) {
  std::optional<Response> reply;
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  auto body = controlBody(req, reply);
  if (!body) co_return std::move(*reply);
  const auto named = textOf(*body, "mode");
  // A missing mode, one that is not a string and an unknown name all come out empty here and share
  // the 400 below.
  const auto mode = named ? nv::irCutModeFromName(*named) : std::nullopt;
  if (!mode) co_return errorResponse("mode must be auto, day or night", 400);
  const nv::CameraLightService light;
  std::string host = target->account.host, password = target->account.password, user = target->account.username;
  std::exception_ptr failure;
  try {
    co_await light.setIrCutMode(host, *mode, password, user);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return refusedReply(failure, *target);
  // Echoes the mode that was asked for; it is not read back from the camera.
  co_return okResponse(Json{{"mode", std::string(nv::wireName(*mode))}});
}

const char* kShowsNoAdmin = "only an admin can change what a camera shows on its video";

asio::awaitable<Response> readOsdRoute(const CamerasRouterDeps& deps, Request& req) {
  std::optional<Response> reply;
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  OsdLogin login = loginOf(*target);
  OsdNameStatus status = co_await deps.osdNames->read(target->camera, login);
  Json j = status.toJson();
  // The rest of the reply is what the name control read; `follows` is the hub's own stored corner,
  // null when the name is not being followed. The two can differ, for instance after DELETE /osd,
  // which clears only the stored corner.
  j["follows"] = cornerOrNull(target->camera.osdCorner);
  j["limit"] = kOsdNameLimit;
  co_return okResponse(std::move(j));
}

asio::awaitable<Response> writeOsdRoute(const CamerasRouterDeps& deps, Request& req) {
  // Asked before the lookup, so a viewer gets 403 whether or not the camera exists.
  if (!callerIsAdmin(req)) co_return errorResponse(kShowsNoAdmin, 403);
  std::optional<Response> reply;
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  auto body = controlBody(req, reply);
  if (!body) co_return std::move(*reply);
  // Without a "text" member the camera's own name is written, and it must pass the same checks: a
  // name too long for the overlay is refused here as well. A "text" of null is present but not a
  // string, so it gets the 400.
  std::string text = target->camera.name;
  if (auto it = body->find("text"); it != body->end()) {
    if (!it->is_string()) co_return errorResponse("text must be a string", 400);
    text = it->get<std::string>();
  }
  // Trimmed before both checks: "  Gate  " is written as "Gate", a text of blanks counts as empty,
  // and blanks around a text do not use up its 16 characters.
  text = std::string(trim(text));
  if (text.empty()) co_return errorResponse("the on-screen text cannot be empty", 400);
  if (!osdNameFits(text)) co_return errorResponse("the on-screen text must be 16 characters or fewer", 400);
  // Without a corner in the body the stored one is used, and bottomRight when none is stored.
  nv::OsdCorner corner = target->camera.osdCorner.value_or(nv::OsdCorner::bottomRight);
  // Tells the name control whether the caller picked the corner or it came from the stored or
  // default value. Presence alone decides, so a null corner is refused below and does not fall
  // back to the stored one.
  const bool exact = body->contains("corner");
  if (exact) {
    const auto named = textOf(*body, "corner");
    const auto asked = named ? nv::osdCornerFromName(*named) : std::nullopt;
    if (!asked) co_return errorResponse("corner must be one of topLeft, topRight, bottomLeft, bottomRight", 400);
    corner = *asked;
  }
  OsdLogin login = loginOf(*target);
  OsdWriteOutcome outcome = co_await deps.osdNames->write(target->camera, login, corner, text, exact);
  if (outcome.failure) co_return osdFailureResponse(*outcome.failure);
  const std::string id = target->camera.id();
  // Only reached once the write succeeded. The corner the outcome reports is stored in preference
  // to the requested one: asked for topLeft but reported at topRight, the hub follows topRight.
  // When the outcome names no corner, the requested one is stored.
  auto updated = deps.cameras->setOsdCorner(id, outcome.at.value_or(corner));
  // If the camera was not updated, the reply falls back to the copy resolved at the start.
  const Camera& shown = updated ? *updated : target->camera;
  Json j = Json::object();
  j["result"] = "applied";
  j["text"] = text;
  j["corner"] = cornerOrNull(outcome.at);
  j["follows"] = cornerOrNull(shown.osdCorner);
  co_return okResponse(std::move(j));
}

// Only the hub's stored corner is cleared. The camera is not contacted, so this needs no account,
// works while the sign-in is held back, and leaves the text on the video; removeOverlayRoute is
// the one that takes it off.
asio::awaitable<Response> stopFollowingRoute(const CamerasRouterDeps& deps, Request& req) {
  if (!callerIsAdmin(req)) co_return errorResponse(kShowsNoAdmin, 403);
  const std::string id = req.params["rawId"];
  if (!deps.cameras->byId(id)) co_return noSuchCameraReply();
  deps.cameras->setOsdCorner(id, std::nullopt);
  co_return okResponse(Json{{"follows", nullptr}});
}

asio::awaitable<Response> removeOverlayRoute(const CamerasRouterDeps& deps, Request& req) {
  if (!callerIsAdmin(req)) co_return errorResponse(kShowsNoAdmin, 403);
  std::optional<Response> reply;
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  const std::string& name = target->camera.name;
  const std::string& password = target->account.password;
  std::string text;
  std::exception_ptr failure;
  OsdLogin login = loginOf(*target);
  try {
    text = co_await deps.osdNames->removeOverlay(target->camera, login);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      // Rethrown to sort the failure by type: an OsdWriteFailure has a reason the client can act
      // on and becomes a 422 carrying it, anything else a 502. The specific handler must stay
      // ahead of the catch-all.
      std::rethrow_exception(failure);
    } catch (const nv::OsdWriteFailure& refused) {
      const std::string reason(nv::osdFailureName(refused.reason));
      const std::string words = scrubbedText(refused.what(), password);
      nv::coreLog("osd " + name + ": remove refused (" + reason + ": " + words + ")");
      reply = errorResponse("the camera did not take it: " + words, 422, Json{{"reason", reason}});
    } catch (...) {
      const std::string words = failureWords(nv::errorText(failure), password);
      nv::coreLog("osd " + name + ": remove failed (" + words + ")");
      reply = errorResponse("the camera refused: " + words, 502);
    }
    co_return std::move(*reply);
  }
  nv::coreLog("osd " + name + ": overlay \"" + text + "\" removed from the camera");
  // Cleared only after the camera gave up the overlay; a failure has returned above, and the hub
  // goes on following the corner it had.
  auto updated = deps.cameras->setOsdCorner(target->camera.id(), std::nullopt);
  Json j = Json::object();
  j["result"] = "removed";
  j["text"] = text;
  j["follows"] = cornerOrNull(updated ? updated->osdCorner : std::nullopt);
  co_return okResponse(std::move(j));
}

asio::awaitable<Response> rebootRoute(const CamerasRouterDeps& deps, Request& req) {
  if (!callerIsAdmin(req)) co_return errorResponse("only an admin can reboot a camera", 403);
  std::optional<Response> reply;
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  auto body = controlBody(req, reply);
  if (!body) co_return std::move(*reply);
  // A missing or non-string confirm is an empty optional, which equals no text, so it is refused
  // like a wrong word. The match is exact: "Reboot" does not pass.
  if (textOf(*body, "confirm") != "reboot") co_return errorResponse("type reboot to confirm", 400);
  nv::CameraAccount account{target->account.host, target->account.username, target->account.password};
  std::exception_ptr failure;
  try {
    co_await nv::rebootCamera(account);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return refusedReply(failure, *target);
  // A client held for this camera would keep a session from before the restart, so it is dropped
  // once the reboot call succeeded. After a failed call it is kept.
  if (deps.dropHeldClient) deps.dropHeldClient(target->camera.id());
  co_return okResponse(Json{{"rebooting", true}});
}

}  // namespace

// Each handler holds its own copy of `deps`, but the routes take it by reference and may suspend:
// a handler must stay in place while a request it started is running.
void addPtzLightRoutes(Router& router, const CamerasRouterDeps& deps) {
  router.add("POST", "/<rawId>/ptz", [deps](Request& req) { return ptzRoute(deps, req); });
  router.add("GET", "/<rawId>/ptz/presets", [deps](Request& req) { return presetsRoute(deps, req); });
  router.add("GET", "/<rawId>/light", [deps](Request& req) { return readLightRoute(deps, req); });
  router.add("PUT", "/<rawId>/light", [deps](Request& req) { return setLightRoute(deps, req); });
}

void addOsdRebootRoutes(Router& router, const CamerasRouterDeps& deps) {
  router.add("GET", "/<rawId>/osd", [deps](Request& req) { return readOsdRoute(deps, req); });
  router.add("PUT", "/<rawId>/osd", [deps](Request& req) { return writeOsdRoute(deps, req); });
  // The two DELETE paths differ in reach: /osd makes the hub stop following the name, /osd/overlay
  // also removes the text from the camera.
  router.add("DELETE", "/<rawId>/osd", [deps](Request& req) { return stopFollowingRoute(deps, req); });
  router.add("DELETE", "/<rawId>/osd/overlay", [deps](Request& req) { return removeOverlayRoute(deps, req); });
  router.add("POST", "/<rawId>/reboot", [deps](Request& req) { return rebootRoute(deps, req); });
}

asio::awaitable<Response> renameShown(const CamerasRouterDeps& deps, Request& req, std::string id, std::string name) {
  // Checked before the rename, so a name the overlay cannot hold changes nothing, on the hub or on
  // the camera.
  if (!osdNameFits(name))
    co_return errorResponse(
        "this camera shows its name on its video, which fits 16 characters; use a shorter name, or stop showing it",
        400);
  // From here on the new name is saved. Whatever happens to the overlay is reported under "osd" as
  // applied, skipped or failed, and the reply stays a success.
  auto renamed = deps.cameras->rename(id, name);
  if (!renamed) co_return noSuchCameraReply();
  Json osd = Json::object();
  const auto account = controlAccountFor(*renamed);
  // These checks run in order and only the first that applies is reported: a viewer's rename is
  // saved, but the camera is not contacted for it.
  if (!callerIsAdmin(req)) {
    nv::coreLog("osd " + name + ": rename by a viewer, overlay left alone");
    osd["result"] = "skipped";
    osd["error"] = kShowsNoAdmin;
  } else if (deps.holdsBack && deps.holdsBack(*renamed)) {
    nv::coreLog("osd " + name + ": held back for a refused sign-in, overlay left alone");
    osd["result"] = "skipped";
    osd["error"] = "the camera refuses the sign-in the hub holds for it";
    osd["code"] = "NV-KEP-033";
  } else if (!account) {
    nv::coreLog("osd " + name + ": no credentials, overlay left alone");
    osd["result"] = "skipped";
    osd["error"] = "camera has no credentials for ONVIF";
  } else {
    const nv::OsdCorner stored = renamed->osdCorner.value_or(nv::OsdCorner::bottomRight);
    OsdLogin login{account->username, account->password};
    // The last argument is false because the corner comes from the stored or default value, not
    // from the request.
    OsdWriteOutcome outcome = co_await deps.osdNames->write(*renamed, login, stored, name, false);
    if (outcome.failure) {
      osd["result"] = "failed";
      // The reply's error text as the client would read it: redacted.
      osd["error"] = outcome.failure->error;
    } else {
      osd["result"] = "applied";
      osd["text"] = name;
      // Stores the corner when the outcome names another than the one on record. With none on
      // record, a write reported at bottomRight also differs and is stored; an outcome without a
      // corner leaves the record alone.
      if (outcome.at && outcome.at != renamed->osdCorner) {
        if (auto moved = deps.cameras->setOsdCorner(id, *outcome.at)) renamed = std::move(moved);
      }
    }
  }
  // Built last, so that it shows the new name together with a corner moved just above.
  Json j = cameraJson(*renamed);
  j["osd"] = std::move(osd);
  co_return okResponse(std::move(j));
}

}  // namespace kep
