/*
 * Works out how much disk space must stay free and how fast footage grows, and turns both into
 * JSON and readable text. Recorded tallies become bytes per day; that rate raises the reserve and
 * sets the headroom, and the target and midpoint are built on top of the reserve. The functions
 * share no state and delete nothing, so a caller should pass the same policy, disk reading and
 * rate to related calls, or the thresholds won't agree with each other.
 */
#include "recording/retention.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace kep {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

namespace {

constexpr double kMsPerDay = 86'400'000.0;

std::int64_t rounded(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

std::string_view wireText(SpaceState state) noexcept {
  switch (state) {
    case SpaceState::room: return "room";
    case SpaceState::recycling: return "recycling";
    case SpaceState::behind: return "behind";
    case SpaceState::full: return "full";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "room";
}

// The reason, writing rate and last recycling time are left out when unset, not written as null.
Json SpaceReport::toJson() const {
  Json j;
  j["state"] = std::string(wireText(state));
  if (reason) j["reason"] = *reason;
  j["reserveBytes"] = reserveBytes;
  j["headroomBytes"] = headroomBytes;
  j["targetBytes"] = targetBytes;
  j["freeBytes"] = freeBytes;
  if (writingBytesPerDay) j["writingBytesPerDay"] = *writingBytesPerDay;
  j["checkedAt"] = formatDbTime(checkedAt);
  if (lastRecycledAt) j["lastRecycledAt"] = formatDbTime(*lastRecycledAt);
  return j;
}

// A skipped pass still writes its numbers at their defaults, with room true, so skipped has to be
// read first.
Json CleanupOutcome::toJson() const {
  Json j;
  j["skipped"] = skipped;
  j["evicted"] = evicted;
  j["expired"] = expired;
  j["forSpace"] = forSpace;
  j["freedBytes"] = freedBytes;
  j["room"] = room;
  j["reserveBytes"] = reserveBytes;
  j["headroomBytes"] = headroomBytes;
  j["targetBytes"] = targetBytes;
  j["freeBytes"] = freeBytes;
  j["state"] = std::string(wireText(state));
  if (reason) j["reason"] = *reason;
  j["missing"] = missing;
  return j;
}

// Both separators are written even without a lens: "cam1##sub" against "cam1#wide#main". Stream
// keys handed to writingRateFor must have this exact form, or a measured stream is counted at the
// default rate.
std::string rateKey(std::string_view cameraId, const std::optional<std::string>& lens, std::string_view quality) {
  std::string k(cameraId);
  k += "#";
  if (lens) k += *lens;
  k += "#";
  k += quality;
  return k;
}

// Qualities of one camera and lens share a time-weighted average, while different groups add up.
// With 3,000 bytes in 1,000 ms on one quality and 1,000 bytes in 1,000 ms on another, the group
// gives 2 bytes per ms, or 172,800,000 bytes a day.
std::optional<std::int64_t> bytesPerDayFromTallies(const std::vector<StreamTally>& tallies) {
  if (tallies.empty()) return std::nullopt;
  struct Sum {
    double bytes = 0;
    double ms = 0;
  };
  std::map<std::string, Sum> groups;  // ascending code-unit order of "camera#lens"
  for (const auto& t : tallies) {
    auto& g = groups[t.cameraId + "#" + t.lens.value_or("")];
    g.bytes += static_cast<double>(t.bytes);
    g.ms += static_cast<double>(t.ms);
  }
  double sum = 0;
  for (const auto& [key, g] : groups)
    if (g.ms > 0) sum += g.bytes / g.ms * kMsPerDay;
  // Written as a negation so that NaN is turned away too; infinity must not reach the integer
  // conversion.
  if (!(sum > 0) || !std::isfinite(sum)) return std::nullopt;
  return rounded(sum);
}

std::optional<std::int64_t> writingRateFor(const std::vector<StreamTally>& tallies,
                                           const std::set<std::string>& streamKeys, std::int64_t defaultPerStream) {
  std::map<std::string, const StreamTally*> timed;
  for (const auto& t : tallies) {
    const std::string key = rateKey(t.cameraId, t.lens, t.quality);
    // The first timed tally of a key wins and later duplicates are ignored. A timed tally with
    // zero bytes still counts as measured, so it adds nothing instead of the default.
    if (t.ms > 0 && streamKeys.contains(key)) timed.emplace(key, &t);
  }
  double sum = 0;
  for (const auto& [key, t] : timed) sum += static_cast<double>(t->bytes) / static_cast<double>(t->ms) * kMsPerDay;
  for (const auto& key : streamKeys)
    if (!timed.contains(key)) sum += static_cast<double>(defaultPerStream);
  if (!(sum > 0) || !std::isfinite(sum)) return std::nullopt;
  return rounded(sum);
}

std::int64_t headroomFor(std::optional<std::int64_t> rate) {
  if (!rate || *rate <= 0) return 0;
  // 1,440 minutes make a day: 43.2 GB a day gives 300 MB of headroom.
  return rounded(static_cast<double>(*rate) / 1440.0 * 10.0);
}

std::int64_t reserveBytes(const RetentionSettings& policy, const DiskState& disk,
                          std::optional<std::int64_t> footageRate) {
  // Without a disk size neither the percentage nor the half-disk cap can be computed.
  if (disk.totalBytes <= 0) return policy.minimumFreeBytes;
  std::int64_t r = std::max(policy.minimumFreeBytes, rounded(static_cast<double>(disk.totalBytes) * 0.05));
  if (footageRate && *footageRate > 0) r = std::max(r, rounded(static_cast<double>(*footageRate) / 24.0 * 4.0));
  // The cap overrides even the configured minimum. On a 1 TB disk at 432 GB a day, 5% is 50 GB and
  // four hours of footage is 72 GB, so with a smaller minimum the reserve is 72 GB, well under the
  // 500 GB cap.
  return std::min(r, disk.totalBytes / 2);
}

std::int64_t targetBytes(const RetentionSettings& policy, const DiskState& disk,
                         std::optional<std::int64_t> footageRate, std::int64_t headroom) {
  const std::int64_t reserve = reserveBytes(policy, disk, footageRate);
  if (headroom <= 0 || disk.totalBytes <= 0) return reserve;
  // Headroom adds at most one more reserve. A 72 GB reserve with 3 GB of headroom gives a 75 GB
  // target and a 73.5 GB midpoint.
  return std::max(reserve, std::min(reserve + std::min(reserve, headroom), disk.totalBytes / 2));
}

std::int64_t midpointBytes(const RetentionSettings& policy, const DiskState& disk,
                           std::optional<std::int64_t> footageRate, std::int64_t headroom) {
  const std::int64_t reserve = reserveBytes(policy, disk, footageRate);
  return reserve + (targetBytes(policy, disk, footageRate, headroom) - reserve) / 2;
}

std::optional<std::int64_t> windowOf(const RetentionSettings& policy, std::string_view cameraId) {
  if (auto it = policy.cameraDays.find(std::string(cameraId)); it != policy.cameraDays.end()) return it->second;
  return policy.defaultDays;
}

bool pastWindow(UtcTime start, std::int64_t days, UtcTime now) {
  // Both steps truncate: 167 hours and 59 minutes is 6 days, still inside a 7-day window, and
  // exactly 168 hours is past it.
  return duration_cast<hours>(now - start).count() / 24 >= days;
}

std::string sizeText(std::int64_t n) {
  const double magnitude = std::abs(static_cast<double>(n));
  char buf[64];
  // Units are decimal and chosen before rounding, so 999,999,999 bytes prints as "1000.0 MB".
  if (magnitude > 999'999'999'999.0)
    std::snprintf(buf, sizeof buf, "%.1f TB", static_cast<double>(n) / 1e12);
  else if (magnitude < 1'000'000'000.0)
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / 1e9);
  return buf;
}

std::string durationText(microseconds d) {
  const auto minutesLeft = duration_cast<minutes>(d).count();
  // Hours are truncated: 119 minutes stays in minutes, while 179 reads "2 hours".
  if (minutesLeft > 119) return std::to_string(minutesLeft / 60) + " hours";
  return std::to_string(std::max<long long>(1, minutesLeft)) + " minutes";
}

// The first matching case wins, so the order matters: a refused write or a held eviction explains
// the shortage better than the general cases below, and the last text assumes nothing deletable
// remains.
std::string spaceProblemText(const SpaceFindings& f) {
  const std::string free = sizeText(f.freeBytes);
  if (f.writeRefusedForSpace)
    return "the disk refused a write for lack of space (" + f.writeRefusalText.value_or("no space left") + ") with " +
           free + " reading as free. It may be out of inodes, or over a quota";
  if (f.spaceEvictionHeld)
    return "the disk is not giving the space back: " + sizeText(f.unreturnedBytes) +
           " of old footage was deleted and free space did not rise. A recycle bin on a share, or snapshots, keep "
           "what is deleted. Nothing more is deleted for space but a try of at most " +
           sizeText(kSpaceTrialBytes) + (f.nextTryIn ? " in " + durationText(*f.nextTryIn) : std::string()) +
           ", and Clean up now tries at once";
  if (!f.anyEvictionWent)
    return std::to_string(f.failedDeletions) + " old segment(s) would not delete, so no space came back: " + free +
           " free, under the " + sizeText(f.reserveBytes) + " reserve";
  if (f.deletableRemains && f.spaceCameBack)
    return "the disk is filling faster than old footage is cleared: " + free + " free, under the " +
           sizeText(f.floorBytes) + " a filesystem needs to stay healthy";
  if (f.deletableRemains)
    return "deleted " + sizeText(f.deletedBytes) +
           " of old footage and the disk is not giving the space back: " + free + " free, under the " +
           sizeText(f.floorBytes) + " a filesystem needs to stay healthy";
  // Used space that the index does not account for; under 1 GB, or negative, it goes unmentioned.
  const std::int64_t other = f.usedBytes - f.indexedBytes;
  return "nothing is left that this Hub may delete: " + sizeText(f.clipBytes) + " of kept clips" +
         (other > 999'999'999 ? " and " + sizeText(other) + " of other files" : std::string()) + " leave " + free +
         " free, under the " + sizeText(f.reserveBytes) + " reserve";
}

}  // namespace kep
