#pragma once

// The camera record, stored whole as JSON by the hub and read and written in the same shape by the phone app.

#include "nv_core/models/camera_capabilities.h"
#include "nv_core/models/camera_identity.h"
#include "nv_core/models/camera_stream.h"
#include "nv_core/models/enum_names.h"
#include "nv_core/net/url_credentials.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

enum class StreamTransport { tcp, udp };
template <>
struct EnumNames<StreamTransport> {
  static constexpr std::string_view type = "StreamTransport";
  static constexpr std::array<std::string_view, 2> names{"tcp", "udp"};
};

// `app`: the camera's motion comes from software detection, not from its ONVIF events.
enum class MotionSource { camera, app };
template <>
struct EnumNames<MotionSource> {
  static constexpr std::string_view type = "MotionSource";
  static constexpr std::array<std::string_view, 2> names{"camera", "app"};
};

enum class MotionSensitivity { low, medium, high };
template <>
struct EnumNames<MotionSensitivity> {
  static constexpr std::string_view type = "MotionSensitivity";
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
};

enum class VideoFit { fit, fill, stretch };
template <>
struct EnumNames<VideoFit> {
  static constexpr std::string_view type = "VideoFit";
  static constexpr std::array<std::string_view, 3> names{"fit", "fill", "stretch"};
};

// Corners of the picture, in index order.
enum class OsdCorner { topLeft, topRight, bottomLeft, bottomRight };
template <>
struct EnumNames<OsdCorner> {
  static constexpr std::string_view type = "OsdCorner";
  static constexpr std::array<std::string_view, 4> names{"topLeft", "topRight", "bottomLeft", "bottomRight"};
};

// The day/night filter setting; not stored in the camera.
enum class IrCutMode { auto_, day, night };
template <>
struct EnumNames<IrCutMode> {
  static constexpr std::string_view type = "IrCutMode";
  static constexpr std::array<std::string_view, 3> names{"auto", "day", "night"};
};
// The ONVIF IrCutFilter value: "AUTO", "ON" (day) or "OFF" (night), and back.
std::string_view onvifIrCutValue(IrCutMode mode);
std::optional<IrCutMode> irCutModeFromOnvif(std::string_view value);

std::optional<StreamTransport> streamTransportFromName(std::string_view name);
std::optional<MotionSource> motionSourceFromName(std::string_view name);
std::optional<MotionSensitivity> motionSensitivityFromName(std::string_view name);
std::optional<OsdCorner> osdCornerFromName(std::string_view name);
std::optional<IrCutMode> irCutModeFromName(std::string_view name);
VideoFit videoFitFromName(std::string_view name);  // stretch for any other text

// Replacements for `Camera::copyWith`. A given value replaces the field; a clear flag empties it whatever
// replacement was given; `overrides` replaces all four paths and ports, absent ones included.
struct CameraChanges {
  std::optional<std::string> name{};
  std::optional<std::vector<CameraStream>> streams{};
  std::optional<StreamTransport> transport{};
  std::optional<MotionSource> motionSource{};
  std::optional<MotionSensitivity> motionSensitivity{};
  std::optional<bool> detectMotion{};
  std::optional<VideoFit> videoFit{};
  std::optional<CameraCapabilities> capabilities{};
  std::optional<OsdCorner> osdCorner{};
  std::optional<ConnectionOverrides> overrides{};
  bool clearTransport = false;
  bool clearMotionSource = false;
  bool clearMotionSensitivity = false;
  bool clearOsdCorner = false;
};

// Equal, and hashed, by its id alone.
struct Camera {
  std::optional<CameraId> cameraId{};
  std::string ip{};  // host name or IP literal
  std::string name{};
  std::vector<CameraStream> streams{};
  std::string locationId = "home";
  std::optional<std::string> preferredStreamUrl{};
  std::optional<StreamTransport> transport{};
  std::optional<std::string> manufacturer{};
  std::optional<std::string> model{};
  std::optional<std::string> firmware{};
  std::optional<bool> hardwareDecoding{};  // carried unchanged
  std::optional<MotionSource> motionSource{};
  std::optional<MotionSensitivity> motionSensitivity{};
  bool detectMotion = true;
  VideoFit videoFit = VideoFit::stretch;
  std::optional<std::string> mainStreamPath{};
  std::optional<std::string> subStreamPath{};
  std::optional<int> rtspPort{};
  std::optional<int> onvifPort{};  // none leaves the ONVIF address without a port
  std::optional<CameraProfile> profile{};
  std::optional<CameraCapabilities> capabilities{};
  std::optional<OsdCorner> osdCorner{};  // where the hub keeps the camera's on-screen name; none when it does not

  // Throws JsonTypeError naming the field ("streams[1].width: expected a number") when the document is damaged;
  // unknown enumeration names and unknown keys never fail. Streams without any role get roles assigned.
  static Camera fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;

  // The key: the identity's value, else the address.
  const std::string& id() const noexcept { return cameraId ? cameraId->value : ip; }

  // "host" or "host:port"; the port is left out when none or 80.
  std::string onvifAddress() const;

  // The distinct user name and password pairs in the stream URLs, then the preferred URL, in order of first use.
  std::vector<Credentials> credentials() const;

  Camera copyWith(const CameraChanges& changes) const;

  bool operator==(const Camera& other) const noexcept { return id() == other.id(); }
};

}  // namespace nv

template <>
struct std::hash<nv::Camera> {
  std::size_t operator()(const nv::Camera& c) const noexcept { return std::hash<std::string>{}(c.id()); }
};
