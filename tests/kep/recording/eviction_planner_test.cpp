/*
 * Feeds hand-made index rows to the eviction planner and compares the order and reason of what it
 * hands out. A row enters through row(), the planner reads it back from the index, and drain()
 * joins its batches into one list. Rows past their camera's window come first, then the oldest
 * across the hub until the budget and the free-space target are met. The planner only names rows
 * and deletes none, so the cases of the first test can share one index.
 */
#include <gtest/gtest.h>

#include "footage/segment_index.h"
#include "recording/eviction_planner.h"
#include "state/hub_database.h"
#include "state/state_test_support.h"
#include "tests/kep/footage/footage_test_support.h"

namespace kep {
namespace {

using namespace std::chrono;
using test::at;

constexpr std::int64_t GB = 1'000'000'000;

// Every row gets the same length of 300'000 ms, so only camera, start, size and kind can change a
// plan.
Segment row(std::string camera, std::string path, UtcTime start, std::int64_t bytes,
            SegmentKind kind = SegmentKind::segment) {
  Segment s;
  s.cameraId = std::move(camera);
  s.start = start;
  s.durationMs = 300'000;
  s.bytes = bytes;
  s.path = std::move(path);
  s.kind = kind;
  return s;
}

// An empty batch is the planner's only sign that it has finished, so the loop stops at the first
// one. The prefix keeps the reason in the result: "x:" for expired, "s:" for space.
std::vector<std::string> drain(EvictionPlanner& planner) {
  std::vector<std::string> out;
  for (auto batch = planner.nextBatch(); !batch.empty(); batch = planner.nextBatch())
    for (const auto& e : batch) out.push_back((e.reason == EvictionReason::expired ? "x:" : "s:") + e.segment.path);
  return out;
}

class EvictionPlannerTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path());
  // Holds a reference into *db, so it has to be declared after it.
  SegmentIndex index{*db};
};

TEST_F(EvictionPlannerTest, CamerasOfDifferentWindowsExpiredFirstThenOldestAcrossTheHub) {
  RetentionSettings policy;
  policy.cameraDays = {{"a", 7}, {"b", 2}};  // "c" has no window: it goes only for space
  // Camera "a" is cut at 2025-03-03T12:00 and "b" at 2025-03-08T12:00. The row exactly on a's cut
  // is expired, so the bound is inclusive and age runs from a segment's start, not its end.
  const UtcTime now = at("2025-03-10T12:00:00.000Z");
  index.add(row("c", "c/2", at("2025-03-03T13:00:00.000Z"), 10));
  index.add(row("a", "a/1", at("2025-03-01T00:00:00.000Z"), 10));
  index.add(row("a", "a/exactly-7-days", at("2025-03-03T12:00:00.000Z"), 10));
  index.add(row("a", "a/6d23h", at("2025-03-03T13:00:00.000Z"), 500'000'000));
  index.add(row("a", "clips/a_old", at("2025-02-01T00:00:00.000Z"), 10, SegmentKind::clip));
  index.add(row("b", "b/1", at("2025-03-02T00:00:00.000Z"), 10));
  index.add(row("b", "b/2", at("2025-03-09T00:00:00.000Z"), 10));
  index.add(row("c", "c/1", at("2025-01-01T00:00:00.000Z"), 1'500'000'000));
  // Comes to 2'000'000'060 with the clip's 10 bytes. Under the budget of 15, the expired rows,
  // c/1, a/6d23h and c/2 leave 20, so b/2 must go too, leaving 10; without the clip in the sum,
  // b/2 would stay.
  const std::int64_t used = index.totalBytes();
  const std::vector<std::string> expired{"x:a/1", "x:b/1", "x:a/exactly-7-days"};
  auto with = [&](std::vector<std::string> space) {
    auto all = expired;
    all.insert(all.end(), space.begin(), space.end());
    return all;
  };

  struct Case {
    const char* what;
    std::optional<std::int64_t> budget;
    std::int64_t free, target;
    bool spaceAllowed, trialOnly;
    std::vector<std::string> plan;
  } cases[] = {
      {"at the target: only what is past its window", std::nullopt, 20 * GB, 20 * GB, true, false, expired},
      // The expired rows do not come twice, the clip never, and a tie in start goes by path.
      {"over the budget", 15, 20 * GB, 20 * GB, true, false, with({"s:c/1", "s:a/6d23h", "s:c/2", "s:b/2"})},
      {"the clip alone over the budget: every other row", 5, 20 * GB, 20 * GB, true, false,
       with({"s:c/1", "s:a/6d23h", "s:c/2", "s:b/2"})},
      {"under the target", std::nullopt, 0, 1'900'000'000, true, false, with({"s:c/1", "s:a/6d23h"})},
      {"held", std::nullopt, 0, 2 * GB, false, false, expired},
      // The oldest row alone is past 1 GB: it is taken all the same, and the next would pass the limit.
      {"a trial: the first whatever its size, up to 1 GB", std::nullopt, 0, 2 * GB, true, true, with({"s:c/1"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    policy.budgetBytes = c.budget;
    // For the target of 1'900'000'000 with nothing free, the expired rows give 30 bytes, c/1
    // brings that to 1'500'000'030 and a/6d23h to 2'000'000'030, where the plan stops.
    EvictionPlanner planner(index, policy, now, DiskState{c.free, used, 0}, c.target, c.spaceAllowed, c.trialOnly);
    EXPECT_EQ(drain(planner), c.plan);
  }
}

TEST_F(EvictionPlannerTest, ManyRowsComeInBatchesInHubOrder) {
  RetentionSettings policy;
  policy.defaultDays = 1;
  const UtcTime start = at("2025-03-01T00:00:00.000Z");
  std::vector<std::string> want;
  // Two cameras interleaved a minute apart, far more rows than one read of the index holds.
  for (int i = 0; i < 600; ++i) {
    const std::string camera = i % 2 ? "q" : "p";
    const std::string path = camera + "/" + std::to_string(100000 + i);
    index.add(row(camera, path, start + minutes(i), 1));
    want.push_back("x:" + path);
  }
  // The last row starts ten hours after the first, so thirty days on all 600 are past the one-day
  // window; with no budget and a target of 0, none is wanted for space.
  EvictionPlanner planner(index, policy, start + days(30), DiskState{20 * GB, 600, 0}, 0, true, false);
  std::size_t largest = 0;
  std::vector<std::string> got;
  for (auto batch = planner.nextBatch(); !batch.empty(); batch = planner.nextBatch()) {
    largest = std::max(largest, batch.size());
    for (const auto& e : batch) got.push_back("x:" + e.segment.path);
  }
  EXPECT_EQ(got, want);
  // The order alone would also hold for one huge batch; this shows that the rows really came in
  // parts.
  EXPECT_LT(largest, 600u);
}

}  // namespace
}  // namespace kep
