#pragma once

// ISO-8601 times as the shared documents carry them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
using WallClockTime = std::chrono::local_time<std::chrono::microseconds>;

// "2024-05-01T10:00:00.000Z": milliseconds always, microseconds only when they are not zero.
std::string formatIsoUtc(UtcTime t);

// The ISO-8601 forms the documents hold: a date, optionally followed by "T" or a blank and a time of day
// (hours, then optional minutes, seconds and a fraction), then optionally "Z" or an offset such as "+02:00".
// A text with a zone is converted to UTC; one without is the hub's local time, converted through the host's zone.
// Empty when the text is not such a time or names a day that does not exist.
std::optional<UtcTime> parseIsoTime(std::string_view text);

// A time as a document stores it: either an instant in UTC (written with "Z") or the hub's wall-clock time
// (written without a zone). Writing gives back the form that was read.
class IsoStamp {
 public:
  IsoStamp() = default;  // the epoch, in UTC
  static IsoStamp utc(UtcTime t) { return IsoStamp(WallClockTime(t.time_since_epoch()), true); }
  static IsoStamp local(WallClockTime wall) { return IsoStamp(wall, false); }
  static IsoStamp localNow();
  // An offset in the text is folded into UTC; a text without a zone stays a wall-clock time.
  static std::optional<IsoStamp> parse(std::string_view text);

  bool isUtc() const noexcept { return utc_; }
  WallClockTime wallClock() const noexcept { return wall_; }
  UtcTime instant() const;  // a wall-clock time goes through the host's zone
  std::string toText() const;

  bool operator==(const IsoStamp&) const = default;

 private:
  IsoStamp(WallClockTime wall, bool utc) : wall_(wall), utc_(utc) {}
  WallClockTime wall_{};
  bool utc_ = true;
};

}  // namespace nv
