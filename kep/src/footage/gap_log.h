#pragma once

// Why footage is missing: each `recording_gaps` row is a stretch of time in which one camera was not recorded,
// with its cause, open (no end) while the cause lasts. At most one gap per camera and cause is open at a time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/db_time.h"

namespace kep {

class HubDatabase;

// The causes as stored.
namespace gap_cause {
inline constexpr std::string_view off = "off";
inline constexpr std::string_view signInRefused = "signInRefused";
inline constexpr std::string_view bootDevice = "bootDevice";
inline constexpr std::string_view cameraDown = "cameraDown";
inline constexpr std::string_view unwritable = "unwritable";
inline constexpr std::string_view storageChanged = "storageChanged";
inline constexpr std::string_view outOfSpace = "outOfSpace";
inline constexpr std::string_view hubOff = "hubOff";
}  // namespace gap_cause

struct OpenGap {
  std::string cameraId;
  std::string cause;
  friend bool operator==(const OpenGap&, const OpenGap&) = default;
};

class GapLog {
 public:
  explicit GapLog(HubDatabase& db);

  // True when it opened a gap; false when one of that camera and cause is already open.
  bool open(std::string_view cameraId, std::string_view cause, UtcTime at);
  // Closes the camera's open gap of that cause, or of every cause when none; true when it closed any.
  bool close(std::string_view cameraId, std::optional<std::string_view> cause, UtcTime at);
  // Closes every open gap that began at or before `at`.
  void closeAll(UtcTime at);
  std::vector<OpenGap> openGaps();
  void addClosed(std::string_view cameraId, UtcTime from, UtcTime to, std::string_view cause);
  // The camera's gaps overlapping [from, to), unclipped, as {from, to, cause[, open: true]}; an open gap's `to`
  // is `now`.
  std::vector<nlohmann::ordered_json> window(std::string_view cameraId, UtcTime from, UtcTime now, UtcTime to);

 private:
  HubDatabase& db_;
};

}  // namespace kep
