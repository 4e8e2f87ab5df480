#pragma once

// What a camera supports, probed over one ONVIF session question by question: a question that fails leaves its
// capability unknown instead of failing the probe. Also the rules that judge audio, H.265 and resolutions from
// media profiles.

#include "nv_core/models/camera_capabilities.h"
#include "nv_core/onvif/onvif_messages.h"
#include "nv_core/onvif/onvif_session.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nv {

inline constexpr int kCapabilityProbeVersion = 6;

Capability audioCapability(const std::vector<TypedProfile>& profiles);
Capability h265Capability(const std::vector<TypedProfile>& profiles);
Capability h265FromEncodings(const std::vector<std::string>& encodings);
std::vector<Resolution> profileResolutions(const std::vector<TypedProfile>& profiles);
std::vector<Resolution> recordResolutions(const std::vector<ProfileSummary>& records);
// The session's imaging service address; throws when it has none.
std::string imagingAddress(const OnvifSession& session);
MediaServiceVersion mediaServiceVersion(const OnvifSession& session);

struct CapabilityProbeArgs {
  std::optional<std::string> firmware;
  std::string host;  // as for connectOnvif
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::string password;
  std::string username;
};

// Throws only OnvifConnectFailure (no session); every other failure is an unknown capability, the clock an
// unknown reading with its reason.
boost::asio::awaitable<CameraCapabilities> probeCameraCapabilities(CapabilityProbeArgs args);

}  // namespace nv
