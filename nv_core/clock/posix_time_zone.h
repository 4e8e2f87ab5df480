#pragma once

// POSIX TZ rule texts (the form of the TZ variable, e.g. <+01>-1<+02>,M3.5.0,M10.5.0/3): evaluating one at a
// moment, and writing one from the offsets a zone shows over the current year, which is how cameras are given
// the hub's zone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

using SysClock = std::chrono::system_clock;

struct PosixTimeZone {
  std::string rule;
  bool hasDst = false;
  // The zone's offsets this year follow no single standard/daylight pair, so `rule` only fixes today's offset.
  bool irregular = false;
  std::optional<std::string> note;  // why, when irregular

  // The host's local zone, written from the offsets its local time shows over the year of `now`.
  static PosixTimeZone fromHost(std::optional<SysClock::time_point> now = std::nullopt);

  bool operator==(const PosixTimeZone&) const = default;
};

// A zone as a function from a UTC moment (whole seconds since 1970) to its UTC offset in seconds east.
using UtcOffsetFunction = std::function<std::int64_t(std::int64_t utcSeconds)>;

// Writes the rule of the zone `offsetAt` over the UTC calendar year of `now`.
PosixTimeZone posixZoneFromOffsets(SysClock::time_point now, const UtcOffsetFunction& offsetAt);

// The offset the rule names at `t`; none when the text is not a rule this reader accepts.
std::optional<std::chrono::seconds> posixOffsetAt(std::string_view rule, SysClock::time_point t);

// One date of a daylight-saving rule: month 1-12, week 1-5 (5 = last), weekday 0-6 (0 = Sunday), local time.
struct PosixRuleDate {
  int month = 0;
  int week = 0;
  int weekday = 0;
  std::int64_t seconds = 7200;
  bool operator==(const PosixRuleDate&) const = default;
};

// A read rule; offsets are seconds east of UTC (the negation of what the text writes).
struct PosixRule {
  std::int64_t standardOffset = 0;
  std::int64_t dstOffset = 0;
  std::optional<PosixRuleDate> start;  // both dates or neither
  std::optional<PosixRuleDate> end;
  bool operator==(const PosixRule&) const = default;
};

std::optional<PosixRule> parsePosixRule(std::string_view text);
std::int64_t posixRuleOffsetAt(const PosixRule& rule, std::int64_t utcSeconds);

// "+05:30", "-03:00", "+00:00" for an offset (whole minutes, cut toward zero).
std::string utcOffsetLabel(std::chrono::seconds offset);
std::string twoDigits(int value);

}  // namespace nv
