#pragma once

// The eviction plan a cleanup pass works through, handed out in batches: the expired rows first, then the oldest
// rows across the hub for space until the budget and the target are met (only a trial batch while eviction for
// space is held). It never reads the whole index: SQL hands it each camera's oldest rows a batch at a time
// (through the camera and start index), merged oldest first, so a pass over months of footage does not hold the
// event loop.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "footage/segment_index.h"
#include "recording/retention.h"

namespace kep {

class EvictionPlanner {
 public:
  // `target` is the free space to reach; `spaceAllowed` false plans expired rows only; `trialOnly` stops the
  // rows for space at the trial limit.
  EvictionPlanner(SegmentIndex& index, const RetentionSettings& policy, UtcTime now, const DiskState& disk,
                  std::int64_t target, bool spaceAllowed, bool trialOnly);

  // The next evictions in plan order; empty when the plan is done.
  std::vector<Eviction> nextBatch();

 private:
  // One camera's rows other than clips, by start and path; with a cutoff it ends at the first row that started
  // after it.
  struct Cursor {
    std::string cameraId;
    std::optional<UtcTime> cutoff;
    std::vector<Segment> buffer;
    std::size_t next = 0;
    std::optional<std::pair<UtcTime, std::string>> after;
    bool done = false;
    const Segment* peek(SegmentIndex& index);
    Segment take() { return std::move(buffer[next++]); }
  };
  // Every camera's cursor merged: the hub's rows oldest first.
  struct Merged {
    std::vector<Cursor> cursors;
    std::optional<Segment> next(SegmentIndex& index);
  };

  bool isExpired(const Segment& s) const;

  SegmentIndex& index_;
  const RetentionSettings& policy_;
  UtcTime now_;
  std::int64_t projectedFree_;
  std::int64_t projectedUsed_;
  std::int64_t target_;
  bool spaceAllowed_;
  bool trialOnly_;
  std::int64_t trialSum_ = 0;
  bool trialStarted_ = false;
  int phase_ = 1;
  Merged expiredRows_;
  Merged spaceRows_;
};

}  // namespace kep
