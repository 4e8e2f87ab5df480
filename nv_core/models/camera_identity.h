#pragma once

// The small records around a camera: its stable identity, how its streams were found, a camera found on the
// network, what a camera reports about itself, and the paths and ports a user gave for it.

#include "nv_core/models/enum_names.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

struct Camera;
struct StreamProfile;  // a stream profile of the camera database

using OptText = std::optional<std::string>;

enum class CameraIdSource { endpointReference, mac, ip };
template <>
struct EnumNames<CameraIdSource> {
  static constexpr std::string_view type = "CameraIdSource";
  static constexpr std::array<std::string_view, 3> names{"endpointReference", "mac", "ip"};
};

// Where resolved streams came from.
enum class StreamSource { onvif, manual, verifiedTemplate, none };
template <>
struct EnumNames<StreamSource> {
  static constexpr std::string_view type = "StreamSource";
  static constexpr std::array<std::string_view, 4> names{"onvif", "manual", "verifiedTemplate", "none"};
};

// A camera found on the network, before it is added.
struct DiscoveredCamera {
  std::string ip{};
  std::string serviceUrl{};  // the ONVIF device service
  bool verified = false;     // the host answered as an ONVIF device
  OptText manufacturer{};
  OptText model{};
  OptText endpointReference{};

  // A copy with the trimmed maker and model, each only when it is not blank.
  DiscoveredCamera withBrand(const OptText& manufacturer, const OptText& model) const;

  bool operator==(const DiscoveredCamera&) const = default;
};

// What a camera reports about itself over ONVIF.
struct CameraInfo {
  std::string manufacturer = "Unknown";
  std::string model = "Unknown";
  OptText firmwareVersion{};
  OptText serialNumber{};
  bool hasPtz = false;      // PTZ movement found supported
  bool hasImaging = false;  // an imaging service found
  OptText mac{};            // read from the camera's network interfaces

  bool operator==(const CameraInfo&) const = default;
};

// The camera's stable identity; its value keys the camera everywhere.
struct CameraId {
  std::string value{};  // never empty
  CameraIdSource source = CameraIdSource::ip;

  // None for anything but an object with a non-empty text `value`; never throws.
  static std::optional<CameraId> fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;

  // The discovery's endpoint reference, else the reported MAC address, else the address; texts as they are.
  static CameraId pick(const DiscoveredCamera& discovered, const std::optional<CameraInfo>& info,
                       std::string_view address);

  std::string toString() const;  // "uuid:1234 (endpointReference)"

  bool operator==(const CameraId&) const = default;
};

// The camera database's name for the maker interface ("door") that controls a maker's model, if it knows one.
// Passed in by the caller, which owns the database.
using ControlApiLookup = std::function<OptText(const OptText& maker, const OptText& model)>;

// How a camera's streams were found and which maker interface controls it.
struct CameraProfile {
  std::string id =
      "plain-onvif";  // "plain-onvif", "manual", a built-in template id or "template", or a database profile
  std::string source = "resolver";  // "resolver", "manual" or "harness"
  OptText brand{};
  OptText controlApi{};
  std::vector<std::string> paths{};
  std::optional<int> rtspPort{};  // only when it is not 554

  // Throws JsonTypeError for a value of the wrong JSON type.
  static CameraProfile fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;

  static CameraProfile forResolved(const OptText& manufacturer, const OptText& model, StreamSource source,
                                   const ControlApiLookup& controlApiFor);
  static CameraProfile fromCatalog(const StreamProfile& profile, const OptText& manufacturer, const OptText& model,
                                   const ControlApiLookup& controlApiFor);

  bool operator==(const CameraProfile&) const = default;
};

// The paths and ports a user gave for a camera, replaced together by `Camera::copyWith`.
struct ConnectionOverrides {
  OptText mainStreamPath{};
  OptText subStreamPath{};
  std::optional<int> rtspPort{};
  std::optional<int> onvifPort{};

  static ConnectionOverrides of(const Camera& camera);
};

}  // namespace nv

template <>
struct std::hash<nv::CameraId> {
  std::size_t operator()(const nv::CameraId& id) const noexcept;
};
template <>
struct std::hash<nv::CameraProfile> {
  std::size_t operator()(const nv::CameraProfile& p) const noexcept;
};
template <>
struct std::hash<nv::DiscoveredCamera> {
  std::size_t operator()(const nv::DiscoveredCamera& d) const noexcept;
};
template <>
struct std::hash<nv::CameraInfo> {
  std::size_t operator()(const nv::CameraInfo& i) const noexcept;
};
