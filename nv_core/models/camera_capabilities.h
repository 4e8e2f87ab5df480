#pragma once

// What a camera was found to support when it was last probed.

#include "nv_core/models/camera_clock.h"
#include "nv_core/models/enum_names.h"
#include "nv_core/models/iso_time.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nv {

enum class CapabilityState { supported, unsupported, unknown };
template <>
struct EnumNames<CapabilityState> {
  static constexpr std::string_view type = "CapabilityState";
  static constexpr std::array<std::string_view, 3> names{"supported", "unsupported", "unknown"};
};

enum class CapabilityReason {
  notSupported,
  couldNotCheck,
  ptzNoService,
  ptzNoConfiguration,
  ptzUnanswered,
  noEventService,
  noAudioStream,
  h265NotInUse,
  encoderNotTried,
  encoderRejected,
  noMicrophoneOnModel,
  audioOffOnCamera,
  noPtzOnModel,
  encoderIgnored,
  ptzNoZoom,
  noRecordingService,
};
template <>
struct EnumNames<CapabilityReason> {
  static constexpr std::string_view type = "CapabilityReason";
  static constexpr std::array<std::string_view, 16> names{
      "notSupported",    "couldNotCheck",   "ptzNoService",        "ptzNoConfiguration",
      "ptzUnanswered",   "noEventService",  "noAudioStream",       "h265NotInUse",
      "encoderNotTried", "encoderRejected", "noMicrophoneOnModel", "audioOffOnCamera",
      "noPtzOnModel",    "encoderIgnored",  "ptzNoZoom",           "noRecordingService"};
};

enum class MediaServiceVersion { unknown, media1, media2, both };
template <>
struct EnumNames<MediaServiceVersion> {
  static constexpr std::string_view type = "MediaServiceVersion";
  static constexpr std::array<std::string_view, 4> names{"unknown", "media1", "media2", "both"};
};

// One feature's verdict. A supported capability carries no reason; one read from a document that is not
// supported always carries one.
struct Capability {
  CapabilityState state = CapabilityState::unknown;
  std::optional<CapabilityReason> reason = CapabilityReason::couldNotCheck;
  std::optional<std::string> detail{};

  static Capability supported(std::optional<std::string> detail = std::nullopt);
  static Capability unsupported(CapabilityReason reason = CapabilityReason::notSupported,
                                std::optional<std::string> detail = std::nullopt);
  static Capability unknown(CapabilityReason reason = CapabilityReason::couldNotCheck,
                            std::optional<std::string> detail = std::nullopt);

  // The state and reason are read leniently; a detail that is no text throws JsonTypeError.
  static Capability fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;
  std::string toString() const;  // "unsupported(noPtzOnModel)"

  bool operator==(const Capability&) const = default;
};

struct Resolution {
  int width = 0;
  int height = 0;
  bool operator==(const Resolution&) const = default;
};

// Replacements for `CameraCapabilities::copyWith`; an absent member keeps the old value.
struct CapabilitiesChanges {
  std::optional<Capability> audio{};
  std::optional<CameraClock> clock{};
  std::optional<Capability> events{};
  std::optional<Capability> h265{};
  std::optional<Capability> imaging{};
  std::optional<Capability> ptz{};
  std::optional<Capability> ptzZoom{};
  std::optional<Capability> recordings{};
  std::optional<std::vector<Resolution>> resolutions{};
};

// No value equality: two records are compared, where needed, by their JSON.
struct CameraCapabilities {
  IsoStamp probedAt{};   // the probe stores the hub's local time, written without a zone
  int probeVersion = 1;  // the current probe writes 6
  std::optional<std::string> firmware{};
  MediaServiceVersion mediaVersion = MediaServiceVersion::unknown;
  Capability encoderConfigurable{};
  Capability h265{};
  Capability imaging{};
  Capability ptz{};
  Capability ptzZoom{};
  Capability events{};
  Capability audio{};
  Capability recordings{};
  std::vector<Resolution> resolutions{};  // in the order found
  std::optional<CameraClock> clock{};     // the last reading of the camera's clock

  // A capability that is missing or not an object reads as unknown (couldNotCheck); a value of the wrong kind
  // where a text, integer or list is required throws JsonTypeError naming the field.
  static CameraCapabilities fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;

  // Cannot clear the clock.
  CameraCapabilities copyWith(const CapabilitiesChanges& changes) const;
};

}  // namespace nv
