#pragma once

// A reading of a camera's clock against the hub's, and the outcome of the hub's last correction of it.

#include "nv_core/models/enum_names.h"
#include "nv_core/models/iso_time.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nv {

enum class CameraClockState { inStep, off, zoneMismatch, unknown };
template <>
struct EnumNames<CameraClockState> {
  static constexpr std::string_view type = "CameraClockState";
  static constexpr std::array<std::string_view, 4> names{"inStep", "off", "zoneMismatch", "unknown"};
};

// Why there is no reading.
enum class CameraClockUnknown { noOnvif, refused, noUtcTime, timedOut, unreachable };
template <>
struct EnumNames<CameraClockUnknown> {
  static constexpr std::string_view type = "CameraClockUnknown";
  static constexpr std::array<std::string_view, 5> names{"noOnvif", "refused", "noUtcTime", "timedOut", "unreachable"};
};

enum class ClockFixResult { corrected, refused, unknown };
template <>
struct EnumNames<ClockFixResult> {
  static constexpr std::string_view type = "ClockFixResult";
  static constexpr std::array<std::string_view, 3> names{"corrected", "refused", "unknown"};
};

enum class ClockFixReason { fault, notSupported, didNotTake, noSignIn, notReported, timedOut, noReadBack };
template <>
struct EnumNames<ClockFixReason> {
  static constexpr std::string_view type = "ClockFixReason";
  static constexpr std::array<std::string_view, 7> names{"fault",       "notSupported", "didNotTake", "noSignIn",
                                                         "notReported", "timedOut",     "noReadBack"};
};

enum class ClockSetter { hub, device };
template <>
struct EnumNames<ClockSetter> {
  static constexpr std::string_view type = "ClockSetter";
  static constexpr std::array<std::string_view, 2> names{"hub", "device"};
};

// One correction of a camera clock.
struct ClockFix {
  ClockFixResult result = ClockFixResult::unknown;
  std::optional<ClockFixReason> reason{};
  std::optional<std::string> detail{};  // e.g. the camera's fault text
  UtcTime at{};
  std::chrono::microseconds before{};  // the camera's offset before the correction
  ClockSetter by = ClockSetter::hub;
  std::optional<std::string> zone{};        // the POSIX rule written to the camera
  std::optional<std::string> typeBefore{};  // the camera's DateTimeType before the correction

  // None when the result, time or offset cannot be read; throws JsonTypeError for a text field that is no text.
  static std::optional<ClockFix> fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;
  std::string toString() const;  // "ClockFix(refused didNotTake, before 95s, by hub)"

  bool operator==(const ClockFix&) const = default;
};

// One reading of a camera clock.
struct CameraClock {
  CameraClockState state = CameraClockState::unknown;
  std::optional<std::chrono::microseconds> offset{};  // camera minus hub; present for measured readings
  std::optional<CameraClockUnknown> reason{};         // present when the state is unknown
  std::optional<std::string> detail{};
  UtcTime checkedAt{};
  std::optional<std::string> timeType{};  // the camera's DateTimeType, e.g. "Manual"
  std::optional<ClockFix> fix{};          // the last correction

  // The state follows from the offset: in step below 30 s, a zone mismatch within 30 s of 1 to 26 whole hours,
  // off otherwise.
  static CameraClock measured(UtcTime checkedAt, std::chrono::microseconds offset,
                              std::optional<std::string> timeType = std::nullopt,
                              std::optional<ClockFix> fix = std::nullopt);
  static CameraClock unknownReading(CameraClockUnknown reason, UtcTime checkedAt,
                                    std::optional<std::string> detail = std::nullopt,
                                    std::optional<ClockFix> fix = std::nullopt);
  static CameraClockState stateForOffset(std::chrono::microseconds offset);

  CameraClock withFix(ClockFix fix) const;
  // This reading when it has a fix; else it takes over the previous reading's fix when that one corrected.
  CameraClock keepFix(const std::optional<CameraClock>& previous) const;
  // Same state, reason and fix, and for off and zone-mismatch readings the same offset.
  bool sameReading(const std::optional<CameraClock>& previous) const;

  // Whole hours of a zone mismatch, signed; none in any other state.
  std::optional<std::int64_t> zoneHours() const;

  // None for a value that is not an object or has no readable checkedAt; the state of a stored measured reading
  // is derived again from its offset. Throws JsonTypeError for a text field that is no text.
  static std::optional<CameraClock> fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;
  std::string toString() const;  // "off (-95s)", "zoneMismatch (-1h)", "unknown (timedOut)"

  bool operator==(const CameraClock&) const = default;
};

}  // namespace nv
