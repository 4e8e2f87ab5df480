#pragma once

// What every maker-interface call of the camera-control routes shares: the run of one call with its single retry
// after a replaced session, and the replies of a resting camera, a failed call and a replaced session.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http_types.h"
#include "nv_core/models/camera.h"
#include "vendor/vendor_sessions.h"

namespace kep {

// The subject of one control request.
struct VendorTarget {
  nv::Camera camera;
  VendorAccount account;
};

class CameraService;

// The control target of a raw camera id, or the finished reply: no such camera 404, no account 422, a camera the
// sign-in watch holds back 409 (and it is not asked).
std::variant<VendorTarget, Response> resolveTarget(CameraService& cameras,
                                                   const std::function<bool(const nv::Camera&)>& holdsBack,
                                                   const std::string& id);

// Reports a camera to the sign-in watch without waiting; empty reports nothing.
using SignInSuspect = std::function<void(const nv::Camera&, std::string reason)>;

// The 409 "signInResting" reply while the camera rests for the target's account, else none.
std::optional<Response> resting(VendorSessions& sessions, const VendorTarget& target, std::string_view what);
// The 502 reply of a failed maker call (NV-KEP-008 when the camera did not answer, NV-KEP-033 when it refused the
// sign-in, which also reports it to the sign-in watch).
Response vendorFailure(VendorSessions& sessions, const SignInSuspect& suspect, const VendorTarget& target,
                       const VendorClientPtr& client, std::string_view what, const std::exception_ptr& failure);
// The 503 reply when the hub let the session go under a call.
Response sessionReplaced(const VendorTarget& target, std::string_view what, const VendorClientClosed& closed);

using VendorCall = std::function<boost::asio::awaitable<Response>(VendorClientPtr client)>;
// Runs the call on the client; a call cut off by a replaced session before any write went out is asked once more
// on the client that replaced it.
boost::asio::awaitable<Response> onSession(VendorSessions& sessions, SignInSuspect suspect, VendorTarget target,
                                           std::string what, VendorClientPtr client, VendorCall call);

}  // namespace kep
