#pragma once

// What a camera reports about itself over ONVIF, whether it can pan, tilt and zoom, and its restart.

#include "nv_core/models/camera_capabilities.h"
#include "nv_core/models/camera_identity.h"
#include "nv_core/onvif/onvif_messages.h"
#include "nv_core/onvif/onvif_session.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nv {

struct PtzAnswer {
  Capability motion;
  Capability zoom;
};

// The session's PTZ service, else the PTZ address of the device capabilities moved onto the device service's
// host and port; none without either. Never throws.
boost::asio::awaitable<std::optional<std::string>> ptzService(OnvifSessionPtr session,
                                                              std::optional<DeviceCapabilities> capabilities);

// Whether the camera can pan and tilt, and zoom. Every failed question leaves its part open; never throws.
boost::asio::awaitable<PtzAnswer> ptzCapability(OnvifSessionPtr session, std::optional<DeviceCapabilities> capabilities,
                                                std::optional<std::vector<TypedProfile>> profiles);

struct CameraAccount {
  std::string host;  // as for connectOnvif
  std::string username;
  std::string password;
};

// Maker, model, firmware, serial number, PTZ, imaging and MAC. Throws OnvifConnectFailure or the
// GetDeviceInformation error; the other questions fall back to false, false and none.
boost::asio::awaitable<CameraInfo> fetchCameraInfo(CameraAccount account);

// ONVIF SystemReboot; completes once the camera accepted it.
boost::asio::awaitable<void> rebootCamera(CameraAccount account);

}  // namespace nv
