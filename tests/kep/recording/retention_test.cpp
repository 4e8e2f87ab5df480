#include <gtest/gtest.h>

#include "footage/duration_probe.h"
#include "recording/camera_recorder.h"
#include "recording/recording_service.h"
#include "recording/retention.h"
#include "tests/kep/footage/footage_test_support.h"

namespace kep {
namespace {

using namespace std::chrono;
using test::at;

constexpr std::int64_t GB = 1'000'000'000;

TEST(Retention, ReserveTargetAndMidpoint) {
  const RetentionSettings policy;
  struct Case {
    DiskState disk;
    std::optional<std::int64_t> rate;
    std::int64_t headroom, reserve, target, midpoint;
  } cases[] = {
      // No size reported: the floor, and the target equals it.
      {{0, 0, 0}, std::nullopt, 5 * GB, 10 * GB, 10 * GB, 10 * GB},
      // 100 GB, no history: 5 % is below the floor.
      {{50 * GB, 0, 100 * GB}, std::nullopt, 2 * GB, 10 * GB, 12 * GB, 11 * GB},
      // 64 MB: everything is capped at half the disk.
      {{30'000'000, 0, 64'000'000}, std::nullopt, 1'000'000, 32'000'000, 32'000'000, 32'000'000},
      // Four hours of a 240 GB/day footage rate beats 5 % of 1 TB.
      {{0, 0, 1000 * GB}, 240 * GB, 100 * GB, 50 * GB, 100 * GB, 75 * GB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reserveBytes(policy, c.disk, c.rate), c.reserve);
    EXPECT_EQ(targetBytes(policy, c.disk, c.rate, c.headroom), c.target);
    EXPECT_EQ(midpointBytes(policy, c.disk, c.rate, c.headroom), c.midpoint);
  }
}

TEST(Retention, RatesAndHeadroom) {
  const std::vector<StreamTally> tallies{{"a", std::nullopt, "sub", 1'000, 86'400'000},
                                         {"a", std::nullopt, "main", 3'000, 86'400'000},
                                         {"b", std::nullopt, "sub", 500, 0}};
  // The qualities of one camera merge: 4,000 bytes over two days of milliseconds.
  EXPECT_EQ(bytesPerDayFromTallies(tallies), 2'000);
  EXPECT_EQ(bytesPerDayFromTallies({}), std::nullopt);
  // A stream without a timed tally counts 4 Mbit/s for a day.
  EXPECT_EQ(writingRateFor(tallies, {"a##sub", "b##sub"}), 1'000 + kDefaultStreamBytesPerDay);
  EXPECT_EQ(writingRateFor(tallies, {}), std::nullopt);
  EXPECT_EQ(headroomFor(1'440'000), 10'000);
  EXPECT_EQ(headroomFor(std::nullopt), 0);
}

TEST(Retention, Texts) {
  EXPECT_EQ(sizeText(999'999'999), "1000.0 MB");
  EXPECT_EQ(sizeText(1'000'000'000), "1.0 GB");
  EXPECT_EQ(sizeText(512'300'000), "512.3 MB");
  EXPECT_EQ(sizeText(2'500'000'000'000), "2.5 TB");
  EXPECT_EQ(durationText(minutes(119)), "119 minutes");
  EXPECT_EQ(durationText(minutes(120)), "2 hours");
  EXPECT_EQ(durationText(seconds(20)), "1 minutes");

  SpaceFindings f;
  f.writeRefusedForSpace = true;
  f.freeBytes = 2 * GB;
  EXPECT_EQ(spaceProblemText(f),
            "the disk refused a write for lack of space (no space left) with 2.0 GB reading as free. It may be out "
            "of inodes, or over a quota");
  f = {};
  f.clipBytes = 3 * GB;
  f.usedBytes = 5 * GB;
  f.indexedBytes = 3 * GB;
  f.freeBytes = 100'000'000;
  f.reserveBytes = 10 * GB;
  EXPECT_EQ(spaceProblemText(f),
            "nothing is left that this Hub may delete: 3.0 GB of kept clips and 2.0 GB of other files leave 100.0 MB "
            "free, under the 10.0 GB reserve");
}

TEST(SegmentLengths, FfmpegsListAndTheLastPacket) {
  // ffmpeg's csv list: name, start and end in seconds; a name that is no segment's is passed over.
  EXPECT_EQ(parseSegmentList("2026-12-15T18-21-05Z.mkv,0.000000,1.200000\n"
                             "2026-12-15T18-21-08Z.mkv,1.200000,5.200000\r\n"
                             "notes.mkv,0,4\n"
                             "2026-12-15T18-21-12Z.mkv,5.2\n"),
            (std::vector<std::pair<std::string, std::int64_t>>{{"2026-12-15T18-21-05Z.mkv", 1200},
                                                               {"2026-12-15T18-21-08Z.mkv", 4000}}));
  // Packets out of order (B-frames), a packet without a time, the last one's duration counted.
  EXPECT_EQ(lastPacketMsFromCsv("0.200000,0.100000\n0.000000,0.100000\nN/A,N/A\n1.900000,0.100000\n"), 2000);
  EXPECT_EQ(lastPacketMsFromCsv("N/A,N/A\n"), std::nullopt);
  EXPECT_EQ(lastPacketMsFromCsv(""), std::nullopt);
}

TEST(ClipStems, BackToTheirCamera) {
  EXPECT_EQ(splitClipStem("cam1_tok2", {"cam1"}), (ClipStem{"cam1", "tok2"}));
  EXPECT_EQ(splitClipStem("cam1", {"cam1"}), (ClipStem{"cam1", std::nullopt}));
  EXPECT_EQ(splitClipStem("_x", {"cam1"}), (ClipStem{"_x", std::nullopt}));
  EXPECT_EQ(splitClipStem("urn-uuid-12ab_2", {"urn:uuid:12ab"}), (ClipStem{"urn:uuid:12ab", "2"}));
}

TEST(Reconciliation, OrphansInListingOrderAndMissingInIndexOrder) {
  const auto r = Reconciliation::between({"a/1.mkv", "a/2.mkv", "a/3.mkv"}, {"b/9.mkv", "a/2.mkv", "b/1.mkv"});
  EXPECT_EQ(r.orphans, (std::vector<std::string>{"b/9.mkv", "b/1.mkv"}));
  EXPECT_EQ(r.missing, (std::vector<std::string>{"a/1.mkv", "a/3.mkv"}));
  EXPECT_TRUE(Reconciliation::between({"x"}, {"x"}).empty());
}

}  // namespace
}  // namespace kep
