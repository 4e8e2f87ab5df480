#pragma once

// Retention and space arithmetic: the free-space reserve, the target and midpoint a cleanup works towards, the
// footage and writing rates they rest on, the order in which footage is evicted, and the texts in which the
// space logic explains itself. Plain values and functions; the cleanup pass itself lives in the recording service.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "footage/segment_index.h"
#include "state/db_time.h"
#include "state/recording_repository.h"

namespace kep {

// One measurement of the recording disk: its free bytes, the indexed footage's bytes and the disk's size (0 or
// less when not reported).
struct DiskState {
  std::int64_t freeBytes = 0;
  std::int64_t usedBytes = 0;
  std::int64_t totalBytes = 0;
};

enum class EvictionReason { expired, overBudget };

struct Eviction {
  Segment segment;
  EvictionReason reason = EvictionReason::expired;
};

enum class SpaceState { room, recycling, behind, full };
std::string_view wireText(SpaceState state) noexcept;

struct SpaceReport {
  SpaceState state = SpaceState::room;
  std::optional<std::string> reason;
  std::int64_t reserveBytes = 0;
  std::int64_t headroomBytes = 0;
  std::int64_t targetBytes = 0;
  std::int64_t freeBytes = 0;
  std::optional<std::int64_t> writingBytesPerDay;
  UtcTime checkedAt{};
  std::optional<UtcTime> lastRecycledAt;

  nlohmann::ordered_json toJson() const;
};

struct CleanupOutcome {
  bool skipped = false;
  std::int64_t evicted = 0;
  std::int64_t expired = 0;
  std::int64_t forSpace = 0;
  std::int64_t freedBytes = 0;
  bool room = true;
  std::int64_t reserveBytes = 0;
  std::int64_t headroomBytes = 0;
  std::int64_t targetBytes = 0;
  std::int64_t freeBytes = 0;
  SpaceState state = SpaceState::room;
  std::optional<std::string> reason;
  std::int64_t missing = 0;

  // What a pass that did nothing answers.
  static CleanupOutcome skippedPass() {
    CleanupOutcome o;
    o.skipped = true;
    return o;
  }
  nlohmann::ordered_json toJson() const;
};

inline constexpr std::int64_t kDefaultStreamBytesPerDay = 43'200'000'000;  // 4 Mbit/s for a day
inline constexpr std::int64_t kSpaceTrialBytes = 1'000'000'000;

// The stream key of rates: camera id, "#", the lens or nothing, "#", the quality.
std::string rateKey(std::string_view cameraId, const std::optional<std::string>& lens, std::string_view quality);

// Bytes per day of the tallies, the qualities of one camera and lens merged; none without a positive sum.
std::optional<std::int64_t> bytesPerDayFromTallies(const std::vector<StreamTally>& tallies);
// The writing rate of the given streams: their own rate where their tally has time, else 4 Mbit/s each.
std::optional<std::int64_t> writingRateFor(const std::vector<StreamTally>& tallies,
                                           const std::set<std::string>& streamKeys,
                                           std::int64_t defaultPerStream = kDefaultStreamBytesPerDay);
// Ten minutes of writing at the rate; 0 without one.
std::int64_t headroomFor(std::optional<std::int64_t> rate);

std::int64_t reserveBytes(const RetentionSettings& policy, const DiskState& disk,
                          std::optional<std::int64_t> footageRate);
std::int64_t targetBytes(const RetentionSettings& policy, const DiskState& disk,
                         std::optional<std::int64_t> footageRate, std::int64_t headroom);
std::int64_t midpointBytes(const RetentionSettings& policy, const DiskState& disk,
                           std::optional<std::int64_t> footageRate, std::int64_t headroom);

// The camera's retention window in days, or none (it never expires by age).
std::optional<std::int64_t> windowOf(const RetentionSettings& policy, std::string_view cameraId);
// Whether a row that started at `start` is past a window of `days` at `now` (whole days, truncated).
bool pastWindow(UtcTime start, std::int64_t days, UtcTime now);

// "512.3 MB", "1.0 GB", "2.5 TB".
std::string sizeText(std::int64_t bytes);
// "45 minutes", "2 hours"; at least "1 minutes".
std::string durationText(std::chrono::microseconds d);

// What a cleanup found, for the reason of the `full` state.
struct SpaceFindings {
  bool writeRefusedForSpace = false;
  std::optional<std::string> writeRefusalText;
  bool spaceEvictionHeld = false;
  std::int64_t unreturnedBytes = 0;
  std::optional<std::chrono::microseconds> nextTryIn;  // only when a try is due later
  bool anyEvictionWent = true;
  bool deletableRemains = false;
  std::int64_t floorBytes = 0;
  std::int64_t freeBytes = 0;
  std::int64_t deletedBytes = 0;
  bool spaceCameBack = false;
  std::int64_t usedBytes = 0;  // the disk's used bytes as measured
  std::int64_t failedDeletions = 0;
  std::int64_t reserveBytes = 0;
  std::int64_t clipBytes = 0;
  std::int64_t indexedBytes = 0;
};
std::string spaceProblemText(const SpaceFindings& f);

}  // namespace kep
