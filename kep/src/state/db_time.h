#pragma once

// The one form in which the hub's database stores times: UTC with exactly three fraction digits
// ("2026-12-15T04:00:00.000Z"). One fixed width keeps text order equal to time order, which the queries
// that compare time columns as text rely on.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kep {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
using Clock = std::function<UtcTime()>;

// The time as stored: truncated to the millisecond.
std::string formatDbTime(UtcTime t);

// Reads a stored time: date, "T", hours, minutes, seconds, an optional fraction of up to nine digits, "Z".
// Texts written by older code with microseconds read too. Empty for anything else.
std::optional<UtcTime> parseDbTime(std::string_view text);

// Reads stored times one after another as the rows of a window bring them, each as parseDbTime would: the day of
// the last one read is kept, so that a time of the same day in the stored form reads only its time of day.
class DbTimeReader {
 public:
  std::optional<UtcTime> read(std::string_view text);

 private:
  char dayText_[11] = {};  // "YYYY-MM-DDT" of the last time read
  std::chrono::sys_days day_{};
  bool haveDay_ = false;
};

// The current time at the precision the database keeps, so that what a caller holds equals what it reads back.
UtcTime dbNow();

}  // namespace kep
