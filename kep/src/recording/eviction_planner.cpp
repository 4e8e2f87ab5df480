/*
 * Builds the plan lazily: the constructor gives cameras their cursors, and nextBatch pulls rows
 * through the merged cursors, counting each row's bytes into a projected free and used space that
 * decides when to stop. The projection assumes that planned deletions succeed; nothing here
 * deletes a file or measures the disk. Cursors, phase and projections only move forward, so a
 * planner serves one pass and a new look at the disk needs a new one.
 */
#include "recording/eviction_planner.h"

#include <algorithm>

namespace kep {

using namespace std::chrono;

namespace {

constexpr int kBatch = 128;

// Has to agree with the start and path order of the cursors, or the merge would not come out
// sorted.
bool before(const Segment& a, const Segment& b) {
  if (a.start != b.start) return a.start < b.start;
  return a.path < b.path;
}

}  // namespace

EvictionPlanner::EvictionPlanner(SegmentIndex& index, const RetentionSettings& policy, UtcTime now,
                                 const DiskState& disk, std::int64_t target, bool spaceAllowed, bool trialOnly)
    : index_(index),
      policy_(policy),
      now_(now),
      projectedFree_(disk.freeBytes),
      projectedUsed_(disk.usedBytes),
      target_(target),
      spaceAllowed_(spaceAllowed),
      trialOnly_(trialOnly) {
  // A camera without a retention window gets no cursor for expired rows, but its footage can still
  // go for space.
  for (const auto& id : index.cameraIdsWithRows()) {
    if (auto window = windowOf(policy, id))  // beyond 2,000 years nothing expires anyway
      expiredRows_.cursors.push_back(
          Cursor{id, now - hours(24) * std::clamp<std::int64_t>(*window, 0, 730'000), {}, 0, {}, false});
    spaceRows_.cursors.push_back(Cursor{id, std::nullopt, {}, 0, {}, false});
  }
}

const Segment* EvictionPlanner::Cursor::peek(SegmentIndex& index) {
  if (done) return nullptr;
  if (next == buffer.size()) {
    buffer = index.oldestOf(cameraId, after, kBatch);
    next = 0;
    if (buffer.empty()) {
      done = true;
      return nullptr;
    }
    // A key rather than an offset, so rows deleted between batches make the next read skip
    // nothing. It is copied at the refill because take() moves rows out of the buffer.
    after = std::make_pair(buffer.back().start, buffer.back().path);
  }
  if (cutoff && buffer[next].start > *cutoff) {
    done = true;
    return nullptr;
  }
  return &buffer[next];
}

std::optional<Segment> EvictionPlanner::Merged::next(SegmentIndex& index) {
  Cursor* best = nullptr;
  const Segment* bestRow = nullptr;
  for (auto& c : cursors) {
    const Segment* s = c.peek(index);
    if (s && (!bestRow || before(*s, *bestRow))) {
      best = &c;
      bestRow = s;
    }
  }
  if (!best) return std::nullopt;
  return best->take();
}

bool EvictionPlanner::isExpired(const Segment& s) const {
  const auto window = windowOf(policy_, s.cameraId);
  return window && pastWindow(s.start, *window, now_);
}

std::vector<Eviction> EvictionPlanner::nextBatch() {
  std::vector<Eviction> out;
  while (static_cast<int>(out.size()) < kBatch && phase_ < 3) {
    if (phase_ == 1) {
      auto row = expiredRows_.next(index_);
      if (!row) {
        phase_ = 2;
        continue;
      }
      projectedFree_ += row->bytes;
      projectedUsed_ -= row->bytes;
      out.push_back(Eviction{std::move(*row), EvictionReason::expired});
      continue;
    }
    const bool withinBudget = !policy_.budgetBytes || *policy_.budgetBytes >= projectedUsed_;
    // Both limits must be met to stop: with 40 GB free, a 50 GB target and 4 GB rows, three rows
    // go (44, 48, 52).
    if (!spaceAllowed_ || (withinBudget && projectedFree_ >= target_)) {
      phase_ = 3;
      break;
    }
    auto row = spaceRows_.next(index_);
    if (!row) {
      phase_ = 3;
      break;
    }
    if (isExpired(*row)) continue;  // planned above; it would not delete
    if (trialOnly_) {
      // The first row passes even when it alone exceeds the limit; otherwise one large segment
      // could block every trial.
      if (trialStarted_ && trialSum_ + row->bytes > kSpaceTrialBytes) {
        phase_ = 3;
        break;
      }
      trialStarted_ = true;
      trialSum_ += row->bytes;
    }
    projectedFree_ += row->bytes;
    projectedUsed_ -= row->bytes;
    out.push_back(Eviction{std::move(*row), EvictionReason::overBudget});
  }
  return out;
}

}  // namespace kep
