/*
 * Turns one control call to a camera into an HTTP reply, whichever way it ends. resolveTarget
 * yields a camera with its account or a finished refusal; onSession takes such a target with a
 * client and a call. It passes on the call's own reply, repeats the call once when the session was
 * closed before a write, and sends other failures to vendorFailure. The shared sessions object
 * decides what counts as a refused sign-in and how long a camera rests.
 */
#include "routes/vendor_replies.h"

#include "http/kep_error.h"
#include "cameras/camera_service.h"
#include "nv_core/logging.h"

namespace kep {

std::variant<VendorTarget, Response> resolveTarget(CameraService& cameras,
                                                   const std::function<bool(const nv::Camera&)>& holdsBack,
                                                   const std::string& id) {
  auto camera = cameras.byId(id);
  if (!camera) return errorResponse("no such camera", 404, Json{{"code", "NV-KEP-035"}});
  auto account = onvifCredentialsFor(*camera);
  if (!account) return errorResponse("camera has no credentials for ONVIF", 422);
  // An empty `holdsBack` holds nothing back. The camera and account are moved into the target only
  // after this check, as the check and its log line still read the camera.
  if (holdsBack && holdsBack(*camera)) {
    nv::coreLog("control " + camera->name + ": held back for a refused sign-in; the camera is not asked");
    return errorResponse(
        "the camera refuses the sign-in the hub holds for it, so the hub is not signing in to it until it accepts "
        "again; save its new password on the hub",
        409, Json{{"code", "NV-KEP-033"}, {"reason", "signInHeld"}});
  }
  return VendorTarget{std::move(*camera), std::move(*account)};
}

std::optional<Response> resting(VendorSessions& sessions, const VendorTarget& target, std::string_view what) {
  const auto remaining = sessions.restingFor(target.camera, target.account);
  if (!remaining) return std::nullopt;
  // The cast drops fractions, so 900 ms left reads as 0 s although the camera still rests.
  const auto seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*remaining).count());
  nv::coreLog("vendor " + target.camera.name + ": " + std::string(what) +
              " not asked; the camera refused the sign-in and rests another " + seconds + " s");
  return errorResponse(
      "the camera refused the sign-in the hub holds for it moments ago, and is left alone for another " + seconds +
          " s",
      409, Json{{"code", "NV-KEP-033"}, {"reason", "signInResting"}});
}

Response vendorFailure(VendorSessions& sessions, const SignInSuspect& suspect, const VendorTarget& target,
                       const VendorClientPtr& client, std::string_view what, const std::exception_ptr& failure) {
  // The sessions see the failure first, as their verdict decides both the report to the watch and
  // the NV-KEP-033 code.
  const bool refused = sessions.onFailure(target.camera, target.account, client, failure);
  if (refused && suspect) suspect(target.camera, "its " + std::string(what) + ": the camera refused the sign-in");
  const std::string& password = target.account.password;
  const std::string words = vendorErrorWords(failure, password);
  bool silent = false;
  std::optional<std::string> refusalWords;
  bool notServed = false;
  try {
    // Rethrown only to sort it by type: a transport error means silence, a control refusal brings
    // words of its own. Other types fall through and are worded as a refusal.
    std::rethrow_exception(failure);
  } catch (const VendorTransportError&) {
    silent = true;
  } catch (const VendorControlRefused& r) {
    refusalWords = vendorErrorWords(r.message(), password);
    notServed = r.notServed();
  } catch (...) {
  }
  nv::coreLog("vendor " + target.camera.name + ": " + std::string(what) + " failed (" + words + ")");
  Json extra = Json::object();
  if (refusalWords) extra["words"] = *refusalWords;
  if (silent) extra["code"] = "NV-KEP-008";
  // Set after the silence code, so a refused sign-in wins when both apply.
  if (refused) extra["code"] = "NV-KEP-033";
  if (notServed) extra["reason"] = "cameraApiNotServed";
  return errorResponse((silent ? "the camera did not answer: " : "the camera refused: ") + words, 502, extra);
}

Response sessionReplaced(const VendorTarget& target, std::string_view what, const VendorClientClosed& closed) {
  nv::coreLog("vendor " + target.camera.name + ": " + std::string(what) +
              " cut off when the hub replaced its session (" + closed.what() + "); not asked again");
  return errorResponse("the hub replaced its session with the camera while this was being done; try again", 503,
                       Json{{"reason", "sessionReplaced"}});
}

// All parameters but `sessions` are taken by value, so they live in the coroutine's frame across
// waits; `sessions` must outlive the call.
boost::asio::awaitable<Response> onSession(VendorSessions& sessions, SignInSuspect suspect, VendorTarget target,
                                           std::string what, VendorClientPtr client, VendorCall call) {
  bool secondAttempt = false;
  while (true) {
    std::optional<Response> reply;
    std::exception_ptr failed;
    try {
      reply = co_await call(client);
    } catch (...) {
      failed = std::current_exception();
    }
    if (reply) co_return std::move(*reply);
    std::optional<VendorClientClosed> closed;
    try {
      std::rethrow_exception(failed);
    } catch (const VendorClientClosed& c) {
      closed = c;
    } catch (...) {
    }
    if (!closed) co_return vendorFailure(sessions, suspect, target, client, what, failed);
    // Once a write went out the camera may have acted on it, so a repeat could do the action
    // twice. The flag limits the loop to two calls.
    if (secondAttempt || closed->afterWrite()) co_return sessionReplaced(target, what, *closed);
    // Checked before a new client is fetched, so the retry does not ask a camera that began
    // resting in the meantime.
    if (auto r = resting(sessions, target, what)) co_return std::move(*r);
    client = sessions.clientFor(target.camera, target.account);
    if (!client) co_return sessionReplaced(target, what, *closed);
    nv::coreLog("vendor " + target.camera.name + ": " + what +
                " was cut off when the hub replaced its session, before " + closed->notSent() +
                " was sent; asking once more on the new one");
    secondAttempt = true;
  }
}

}  // namespace kep
