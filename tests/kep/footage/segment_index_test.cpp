#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "footage/segment_index.h"
#include "footage_test_support.h"
#include "state/hub_database.h"
#include "state/state_test_support.h"

namespace kep {
namespace {

using namespace std::chrono;
using test::at;

Segment seg(std::string path, std::string_view start, std::int64_t ms, std::int64_t bytes = 1000,
            std::string quality = "sub", std::optional<std::string> lens = std::nullopt,
            SegmentKind kind = SegmentKind::segment, std::string camera = "cam") {
  Segment s;
  s.cameraId = std::move(camera);
  s.start = at(start);
  s.durationMs = ms;
  s.bytes = bytes;
  s.path = std::move(path);
  s.kind = kind;
  s.quality = std::move(quality);
  s.lens = std::move(lens);
  return s;
}

std::vector<std::string> paths(const std::vector<Segment>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.path);
  return out;
}

TEST(TrimOverlaps, RowsInAnyOrderEndAsInStartOrder) {
  // Two streams, each running into its next row, and a path that stands in both (a table that lied): each stream
  // shortens it differently, and the later stream's figure is what both rows keep, whatever order they came in.
  const std::vector<Segment> inOrder = {
      seg("cam/1.mkv", "2024-01-02T10:00:00.000Z", 300'000),
      seg("cam/main/1.mkv", "2024-01-02T10:00:30.000Z", 300'000, 1, "main"),
      seg("cam/dup.mkv", "2024-01-02T10:03:30.000Z", 300'000, 1, "main"),
      seg("cam/2.mkv", "2024-01-02T10:04:00.000Z", 300'000),
      seg("cam/main/3.mkv", "2024-01-02T10:05:30.000Z", 300'000, 1, "main"),
      seg("cam/dup.mkv", "2024-01-02T10:06:00.000Z", 300'000),
      seg("cam/3.mkv", "2024-01-02T10:07:00.000Z", 300'000),
      seg("clips/cam.mkv", "2024-01-02T10:01:00.000Z", 60'000, 1, "sub", std::nullopt, SegmentKind::clip),
  };
  auto durations = [](const std::vector<Segment>& rows) {
    std::map<std::pair<std::string, std::string>, std::int64_t> out;
    for (const auto& r : rows) out[{r.path, r.quality}] = r.durationMs;
    return out;
  };
  const std::map<std::pair<std::string, std::string>, std::int64_t> expected = {
      {{"cam/1.mkv", "sub"}, 240'000}, {{"cam/main/1.mkv", "main"}, 180'000}, {{"cam/dup.mkv", "main"}, 120'000},
      {{"cam/2.mkv", "sub"}, 120'000}, {{"cam/main/3.mkv", "main"}, 300'000}, {{"cam/dup.mkv", "sub"}, 120'000},
      {{"cam/3.mkv", "sub"}, 300'000}, {{"clips/cam.mkv", "sub"}, 60'000}};
  EXPECT_EQ(durations(trimOverlaps(inOrder)), expected);
  const std::vector<Segment> reversed(inOrder.rbegin(), inOrder.rend());
  EXPECT_EQ(durations(trimOverlaps(reversed)), expected);
  EXPECT_EQ(paths(trimOverlaps(reversed)), paths(reversed));  // the order of the list stays
}

class SegmentIndexTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path());
  SegmentIndex index{*db};
  test::RawDb raw{dir.path() / "nvhub.db"};
};

TEST_F(SegmentIndexTest, PathsOfOneKindByStart) {
  index.add(seg("clips/cam_2024-01-02T03-10-00Z.mkv", "2024-01-02T03:10:00.000Z", 60'000, 10, "sub", std::nullopt,
                SegmentKind::clip));
  index.add(seg("cam/2024-01-02T03-05-00Z.mkv", "2024-01-02T03:05:00.000Z", 300'000));
  index.add(seg("events/cam/1.jpg", "2024-01-02T03:06:00.000Z", 0, 10, "sub", std::nullopt, SegmentKind::eventImage));
  index.add(seg("cam/2024-01-02T03-00-00Z.mkv", "2024-01-02T03:00:00.000Z", 300'000));
  index.add(seg("clips/cam_2024-01-02T02-00-00Z.mkv", "2024-01-02T02:00:00.000Z", 60'000, 10, "sub", std::nullopt,
                SegmentKind::clip));
  EXPECT_EQ(index.segmentPaths(),
            (std::vector<std::string>{"cam/2024-01-02T03-00-00Z.mkv", "cam/2024-01-02T03-05-00Z.mkv"}));
  EXPECT_EQ(index.segmentPaths(SegmentKind::clip),
            (std::vector<std::string>{"clips/cam_2024-01-02T02-00-00Z.mkv", "clips/cam_2024-01-02T03-10-00Z.mkv"}));
}

TEST_F(SegmentIndexTest, StoresFixedWidthTimesAndReadsRowsBack) {
  auto s = seg("cam/2024-01-02T03-04-05Z.mkv", "2024-01-02T03:04:05.123Z", 300'000, 5000, "main", "2");
  s.start += microseconds{456};  // below the stored precision
  s.codec = "h264";
  index.add(s);
  EXPECT_EQ(raw.one("SELECT start_utc || ' ' || end_utc || ' ' || kind || ' ' || quality FROM segments"),
            "2024-01-02T03:04:05.123Z 2024-01-02T03:09:05.123Z segment main");
  auto back = index.byPath(s.path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->start, at("2024-01-02T03:04:05.123Z"));
  EXPECT_EQ(back->lens, "2");
  EXPECT_EQ(back->codec, "h264");
  EXPECT_EQ(back->audioCodec, std::nullopt);
  EXPECT_TRUE(index.contains(s.path));
  EXPECT_FALSE(index.contains("cam/other.mkv"));
  EXPECT_EQ(index.byPath("cam/other.mkv"), std::nullopt);
  // Unknown kinds read as segments.
  raw.exec("UPDATE segments SET kind = 'mystery'");
  EXPECT_EQ(index.byPath(s.path)->kind, SegmentKind::segment);
}

TEST_F(SegmentIndexTest, TalliesFollowAddsUpdatesAndDeletes) {
  index.add(seg("cam/a.mkv", "2024-01-02T10:00:00.000Z", 300'000, 1000));
  index.add(seg("cam/still.jpg", "2024-01-02T10:01:00.000Z", 0, 50, "sub", std::nullopt, SegmentKind::eventImage));
  index.add(seg("cam/main/a.mkv", "2024-01-02T10:00:00.000Z", 300'000, 9000, "main"));
  raw.exec(
      "INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes) VALUES "
      "('old/x.mkv', 'old', '2024-01-01T00:00:00.000Z', '2024-01-01T00:05:00.000Z', 300000, 7)");
  ASSERT_EQ(index.tallies().size(), 3u);
  EXPECT_EQ(index.totalCount(), 4);
  EXPECT_EQ(index.totalBytes(), 10'057);
  const StreamKey sub{"cam", std::nullopt, "sub"};
  EXPECT_EQ(index.tallies().at(sub).count, 2);
  EXPECT_EQ(index.tallies().at(sub).bytes, 1050);

  // The same path again: end, duration and size change, the count does not, nor the first row's columns.
  index.add(seg("cam/a.mkv", "2024-01-02T10:00:00.000Z", 250'000, 1500, "main", "9", SegmentKind::clip, "other"));
  EXPECT_EQ(index.tallies().at(sub).count, 2);
  EXPECT_EQ(index.tallies().at(sub).bytes, 1550);
  EXPECT_EQ(index.tallies().at(sub).ms, 250'000);
  auto row = index.byPath("cam/a.mkv");
  EXPECT_EQ(row->cameraId, "cam");
  EXPECT_EQ(row->kind, SegmentKind::segment);
  EXPECT_EQ(row->quality, "sub");
  EXPECT_EQ(row->lens, std::nullopt);
  EXPECT_EQ(raw.one("SELECT end_utc FROM segments WHERE path = 'cam/a.mkv'"), "2024-01-02T10:04:10.000Z");
  index.add(seg("cam/a.mkv", "2024-01-02T10:00:05.000Z", 250'000, 1500));
  EXPECT_EQ(index.byPath("cam/a.mkv")->start, at("2024-01-02T10:00:00.000Z"));
  EXPECT_EQ(index.tallies().at(sub).bytes, 1550);

  // A lens "" is a stream of its own, apart from the stream without a lens.
  index.add(seg("cam/e/a.mkv", "2024-01-02T10:00:00.000Z", 1000, 1, "sub", ""));
  EXPECT_EQ(index.tallies().size(), 4u);

  index.deleteByPath("old/x.mkv");
  index.deleteByPath("not/indexed.mkv");
  EXPECT_EQ(index.streamTallies().size(), 3u);
  for (const auto& t : index.streamTallies()) EXPECT_NE(t.cameraId, "old");
  EXPECT_EQ(index.totalCount(), 4);

  // Rows changed behind the index show only after the tallies are forgotten.
  raw.exec("UPDATE segments SET bytes = 0");
  EXPECT_NE(index.totalBytes(), 0);
  index.forgetTallies();
  EXPECT_EQ(index.totalBytes(), 0);
}

TEST_F(SegmentIndexTest, ClipsAreCountedByKind) {
  index.add(seg("clips/a.mkv", "2024-01-02T10:00:00.000Z", 1000, 1, "sub", std::nullopt, SegmentKind::clip));
  index.add(seg("cam/a.mkv", "2024-01-02T10:00:00.000Z", 1000));
  EXPECT_EQ(index.clipCount(), 1);
  EXPECT_EQ(paths(index.segmentsOf("cam")), (std::vector<std::string>{"cam/a.mkv"}));
  EXPECT_EQ(index.allOf("cam").size(), 2u);
  EXPECT_EQ(index.all().size(), 2u);
}

TEST_F(SegmentIndexTest, OverlapsAreTrimmedPerStreamOnRead) {
  index.add(seg("cam/1.mkv", "2024-01-02T10:00:00.000Z", 300'000));
  index.add(seg("cam/2.mkv", "2024-01-02T10:04:58.500Z", 300'000));
  index.add(seg("cam/main/1.mkv", "2024-01-02T10:01:00.000Z", 300'000, 1, "main"));
  auto rows = index.segmentsOf("cam");
  ASSERT_EQ(paths(rows), (std::vector<std::string>{"cam/1.mkv", "cam/main/1.mkv", "cam/2.mkv"}));
  EXPECT_EQ(rows[0].durationMs, 298'500);
  EXPECT_EQ(rows[1].durationMs, 300'000);  // another quality overlaps whole
  EXPECT_EQ(rows[2].durationMs, 300'000);
  auto range = index.inRange("cam", at("2024-01-02T10:00:00.000Z"), at("2024-01-02T10:01:00.000Z"), std::nullopt,
                             std::string("sub"));
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].durationMs, 298'500);
  EXPECT_EQ(raw.one("SELECT duration_ms FROM segments WHERE path = 'cam/1.mkv'"), "300000");
}

TEST_F(SegmentIndexTest, TheLatestEndIsThatOfTheTrimmedRowsOfTheStreamAsked) {
  EXPECT_EQ(index.latestEnd("cam"), std::nullopt);
  index.add(seg("cam/1.mkv", "2024-01-02T10:00:00.000Z", 300'000));
  index.add(seg("cam/long.mkv", "2024-01-02T10:04:00.000Z", 900'000));  // runs past the next start: trimmed
  index.add(seg("cam/2.mkv", "2024-01-02T10:05:00.000Z", 120'000));
  index.add(seg("cam/main/1.mkv", "2024-01-02T10:00:00.000Z", 600'000, 1, "main"));
  index.add(seg("cam/b/1.mkv", "2024-01-02T09:00:00.000Z", 60'000, 1, "sub", "b"));
  index.add(seg("cam/clip.mkv", "2024-01-02T11:00:00.000Z", 60'000, 1, "sub", std::nullopt, SegmentKind::clip));
  // What latestIndexedEnd finds over every row, asked of the index's end alone.
  for (const auto& [lens, quality] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::string("sub")},
           {std::nullopt, std::string("main")},
           {std::string("b"), std::nullopt},
           {std::nullopt, std::nullopt}}) {
    std::optional<UtcTime> expected;
    for (const auto& r : index.segmentsOf("cam"))
      if ((!quality || r.quality == *quality) && (!lens || r.lens == lens) && (!expected || r.end() > *expected))
        expected = r.end();
    EXPECT_EQ(index.latestEnd("cam", lens, quality), expected) << lens.value_or("-") << " " << quality.value_or("-");
  }
  EXPECT_EQ(index.latestEnd("cam", std::nullopt, std::string("sub")), at("2024-01-02T10:07:00.000Z"));
  EXPECT_EQ(index.latestEnd("cam", std::nullopt, std::string("main")), at("2024-01-02T10:10:00.000Z"));
  EXPECT_EQ(index.latestEnd("other"), std::nullopt);
}

TEST_F(SegmentIndexTest, InRangeTakesOverlappingRowsOnly) {
  index.add(seg("cam/before.mkv", "2024-01-02T09:59:59.000Z", 2'000));
  index.add(seg("cam/endsAtFrom.mkv", "2024-01-02T09:55:00.000Z", 300'000));
  index.add(seg("cam/startsAtTo.mkv", "2024-01-02T10:05:00.000Z", 300'000));
  index.add(seg("cam/main/in.mkv", "2024-01-02T10:02:00.000Z", 1'000, 1, "main", "b"));
  index.add(seg("cam/in.mkv", "2024-01-02T10:02:00.000Z", 1'000, 1, "sub", "a"));
  index.add(seg("cam/main/early.mkv", "2024-01-02T10:01:00.000Z", 1'000, 1, "main"));
  const auto from = at("2024-01-02T10:00:00.000Z"), to = at("2024-01-02T10:05:00.000Z");
  EXPECT_EQ(paths(index.inRange("cam", from, to)),
            (std::vector<std::string>{"cam/before.mkv", "cam/main/early.mkv", "cam/in.mkv", "cam/main/in.mkv"}));
  EXPECT_EQ(paths(index.inRange("cam", from, to, std::string("b"))), (std::vector<std::string>{"cam/main/in.mkv"}));
  EXPECT_EQ(paths(index.inRange("cam", from, to, std::nullopt, std::string("main"))),
            (std::vector<std::string>{"cam/main/early.mkv", "cam/main/in.mkv"}));
  EXPECT_TRUE(index.inRange("other", from, to).empty());
}

// A vector read into again holds what a fresh read gives, whatever it held: longer, shorter, with a lens, a
// codec, another quality or camera where the new row has none.
TEST_F(SegmentIndexTest, InRangeIntoAReusedVectorReadsAsAFreshOne) {
  auto coded = [](Segment s, std::string codec) {
    s.codec = std::move(codec);
    return s;
  };
  index.add(coded(seg("cam/main/wide.mkv", "2024-01-02T10:00:00.000Z", 300'000, 7, "main", "wide"), "hevc"));
  index.add(seg("cam/1.mkv", "2024-01-02T10:00:00.000Z", 300'000, 5));
  index.add(coded(seg("cam/2.mkv", "2024-01-02T10:04:00.000Z", 300'000, 6), "h264"));
  index.add(seg("other/a-much-longer-path-than-the-others.mkv", "2024-01-02T10:01:00.000Z", 60'000, 1, "sub",
                std::nullopt, SegmentKind::segment, "other"));
  const auto from = at("2024-01-02T10:00:00.000Z"), to = at("2024-01-02T10:10:00.000Z");
  using Window = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
  std::vector<Segment> rows;
  for (const auto& [camera, lens, quality] : std::vector<Window>{{"cam", std::nullopt, std::nullopt},
                                                                 {"other", std::nullopt, std::nullopt},
                                                                 {"cam", std::nullopt, std::string("sub")},
                                                                 {"none", std::nullopt, std::nullopt},
                                                                 {"cam", std::string("wide"), std::nullopt},
                                                                 {"cam", std::nullopt, std::nullopt}}) {
    index.inRange(rows, camera, from, to, lens, quality);
    EXPECT_EQ(rows, index.inRange(camera, from, to, lens, quality)) << camera << " " << lens.value_or("-");
  }
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].durationMs, 240'000);  // trimmed by cam/2.mkv, as a fresh read trims it
}

// The window's query starts no earlier than the camera's longest segment allows, and a longer row added after
// that bound was read widens it.
// Rows of one start and lens come in the order they were added, whatever the index holds after those columns
// (here a later end and a quality that sorts after the other's); a lens still sorts after none.
TEST_F(SegmentIndexTest, InRangeKeepsEqualStartsInTheOrderTheyWereAdded) {
  const Segment zSub = seg("cam/z-sub.mkv", "2024-01-02T10:00:00.000Z", 300'000, 1, "sub");
  const Segment wide = seg("cam/wide.mkv", "2024-01-02T10:00:00.000Z", 300'000, 2, "sub", "wide");
  Segment main = seg("cam/main/a.mkv", "2024-01-02T10:00:00.000Z", 299'000, 3, "main");
  main.codec = "hevc";
  const Segment hd = seg("cam/hd/m.mkv", "2024-01-02T10:00:00.000Z", 100'000, 4, "hd");
  const Segment next = seg("cam/next.mkv", "2024-01-02T10:05:00.000Z", 300'000, 5, "sub");
  for (const Segment& s : {zSub, wide, main, hd, next}) index.add(s);
  // Whole rows, each field its own: the rows are put in order by swapping them.
  EXPECT_EQ(index.inRange("cam", at("2024-01-02T10:00:00.000Z"), at("2024-01-02T11:00:00.000Z")),
            (std::vector<Segment>{zSub, main, hd, wide, next}));
  // A long run of one instant, added against the index's own order of its qualities.
  std::vector<std::string> added;
  for (int i = 0; i < 12; ++i) {
    const std::string quality = "q" + std::to_string(20 - i);
    added.push_back("cam/" + quality + ".mkv");
    index.add(seg(added.back(), "2024-01-02T12:00:00.000Z", 300'000, 1, quality));
  }
  EXPECT_EQ(paths(index.inRange("cam", at("2024-01-02T12:00:00.000Z"), at("2024-01-02T12:01:00.000Z"))), added);
}

TEST_F(SegmentIndexTest, InRangeFindsARowThatStartedLongBeforeTheWindow) {
  index.add(seg("cam/a.mkv", "2024-01-02T09:55:00.000Z", 300'000));
  index.add(seg("cam/b.mkv", "2024-01-02T10:00:00.000Z", 300'000));
  const auto from = at("2024-01-02T10:30:00.000Z"), to = at("2024-01-02T10:35:00.000Z");
  EXPECT_TRUE(index.inRange("cam", from, to).empty());
  index.add(seg("cam/long.mkv", "2024-01-02T08:00:00.000Z", 3 * 3'600'000));
  EXPECT_EQ(paths(index.inRange("cam", from, to)), (std::vector<std::string>{"cam/long.mkv"}));
  // An existing row grown by a later upsert counts too.
  index.add(
      seg("other/x.mkv", "2024-01-02T07:00:00.000Z", 60'000, 1000, "sub", std::nullopt, SegmentKind::segment, "other"));
  EXPECT_TRUE(index.inRange("other", from, to).empty());
  index.add(seg("other/x.mkv", "2024-01-02T07:00:00.000Z", 4 * 3'600'000, 1000, "sub", std::nullopt,
                SegmentKind::segment, "other"));
  EXPECT_EQ(paths(index.inRange("other", from, to)), (std::vector<std::string>{"other/x.mkv"}));
}

// The tallies' scan also bounds each camera's windows (its longest segment): a row that began hours before a
// window is found right after the scan, and rows added later raise the bounds they exceed.
TEST_F(SegmentIndexTest, TheTalliesScanBoundsTheWindowsAndLaterRowsRaiseTheBounds) {
  raw.exec(
      "INSERT INTO segments (path, camera_id, start_utc, end_utc, duration_ms, bytes, kind, quality) VALUES "
      "('cam/long.mkv', 'cam', '2024-01-02T08:00:00.000Z', '2024-01-02T11:00:00.000Z', 10800000, 1, 'segment', "
      "'sub'), ('cam/clip.mkv', 'cam', '2024-01-01T00:00:00.000Z', '2024-01-03T00:00:00.000Z', 172800000, 1, "
      "'clip', 'sub'), ('other/a.mkv', 'other', '2024-01-02T09:00:00.000Z', '2024-01-02T09:05:00.000Z', 300000, 1, "
      "'segment', 'sub')");
  index.forgetTallies();
  ASSERT_EQ(index.tallies().size(), 2u);
  const auto from = at("2024-01-02T10:30:00.000Z"), to = at("2024-01-02T10:35:00.000Z");
  EXPECT_EQ(paths(index.inRange("cam", from, to)), (std::vector<std::string>{"cam/long.mkv"}));
  EXPECT_TRUE(index.inRange("other", from, to).empty());
  // The other camera's row grows to hours by an upsert: its bound is raised, not left at five minutes.
  index.add(seg("other/a.mkv", "2024-01-02T09:00:00.000Z", 2 * 3'600'000, 1, "sub", std::nullopt, SegmentKind::segment,
                "other"));
  EXPECT_EQ(paths(index.inRange("other", from, to)), (std::vector<std::string>{"other/a.mkv"}));
  EXPECT_EQ(paths(index.inRange("cam", from, to)), (std::vector<std::string>{"cam/long.mkv"}));
  // A camera first seen after the scan takes its bound from its rows as they are added.
  index.add(
      seg("new/short.mkv", "2024-01-02T10:31:00.000Z", 60'000, 1, "sub", std::nullopt, SegmentKind::segment, "new"));
  index.add(seg("new/long.mkv", "2024-01-02T08:00:00.000Z", 3 * 3'600'000, 1, "main", std::nullopt,
                SegmentKind::segment, "new"));
  EXPECT_EQ(paths(index.inRange("new", from, to, std::nullopt, std::string("main"))),
            (std::vector<std::string>{"new/long.mkv"}));
}

TEST_F(SegmentIndexTest, DaysFollowTheViewersOffset) {
  index.add(seg("cam/night.mkv", "2024-01-02T23:58:00.000Z", 300'000));
  index.add(seg("cam/still.jpg", "2024-03-01T12:00:00.000Z", 0, 1, "sub", std::nullopt, SegmentKind::eventImage));
  EXPECT_EQ(index.days("cam", seconds{0}), (std::vector<std::string>{"2024-01-02", "2024-01-03"}));
  EXPECT_EQ(index.days("cam", -minutes{300}), (std::vector<std::string>{"2024-01-02"}));
  EXPECT_EQ(index.days("cam", seconds{-61}), (std::vector<std::string>{"2024-01-02", "2024-01-03"}));
  EXPECT_EQ(index.days("cam", hours{2}), (std::vector<std::string>{"2024-01-03"}));
}

TEST_F(SegmentIndexTest, RecordedTalliesStayInStepWithARebuild) {
  auto recorded = [&] {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& t : index.recordedTallies()) out.push_back({t.cameraId + "#" + t.quality, t.bytes});
    return out;
  };
  index.add(seg("cam/a.mkv", "2024-01-02T10:00:00.000Z", 1000, 10));
  EXPECT_EQ(recorded().size(), 1u);                                // built from the table here, then kept
  index.add(seg("cam/b.mkv", "2024-01-02T10:05:00.000Z", 0, 20));  // no duration yet: not written footage
  index.add(seg("cam/still.jpg", "2024-01-02T10:06:00.000Z", 1, 5, "sub", std::nullopt, SegmentKind::eventImage));
  index.add(seg("cam/b.mkv", "2024-01-02T10:05:00.000Z", 3000, 30));
  index.add(seg("cam/main/c.mkv", "2024-01-02T10:05:00.000Z", 3000, 7, "main"));
  index.deleteByPath("cam/a.mkv");
  const auto kept = recorded();
  index.forgetTallies();
  EXPECT_EQ(kept, recorded());
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::int64_t>>{{"cam#main", 7}, {"cam#sub", 30}}));
}

// The scan in batches sums what the scan at once does, and a write between two batches is neither lost nor
// counted twice.
TEST_F(SegmentIndexTest, TalliesBuiltInBatchesMatchOneScanThroughWritesBetweenThem) {
  const auto summed = [&] {
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> out;
    for (const auto& [key, t] : index.tallies())
      out.emplace_back(key.cameraId + "#" + key.quality, t.count, t.bytes, t.ms);
    for (const auto& t : index.recordedTallies()) out.emplace_back("recorded " + t.cameraId, 0, t.bytes, t.ms);
    return out;
  };
  for (int i = 0; i < 7; ++i)
    index.add(seg("cam/" + std::to_string(i) + ".mkv", "2024-01-02T10:00:00.000Z", 1000 * (i + 1), 10 + i,
                  i % 2 ? "main" : "sub"));
  index.add(seg("cam/still.jpg", "2024-01-02T10:01:00.000Z", 1, 5, "sub", std::nullopt, SegmentKind::eventImage));
  index.forgetTallies();
  const auto once = summed();

  index.forgetTallies();
  int steps = 1;
  while (!index.buildTalliesStep(3)) ++steps;
  EXPECT_EQ(steps, 3);  // 8 rows, 3 at a time
  EXPECT_EQ(summed(), once);

  index.forgetTallies();
  ASSERT_FALSE(index.buildTalliesStep(3));
  index.deleteByPath("cam/0.mkv");                                            // a row already summed
  index.add(seg("cam/9.mkv", "2024-01-02T11:00:00.000Z", 500, 1000));         // a row not yet read
  index.add(seg("cam/5.mkv", "2024-01-02T10:00:00.000Z", 9000, 99, "main"));  // an update of a row ahead
  while (!index.buildTalliesStep(3)) {
  }
  const auto batched = summed();
  index.forgetTallies();
  EXPECT_EQ(batched, summed());

  // An index written between every two batches still gets its tallies, read at once after a few new starts.
  index.forgetTallies();
  int writes = 0;
  while (!index.buildTalliesStep(3)) {
    index.add(seg("cam/w" + std::to_string(writes) + ".mkv", "2024-01-02T12:00:00.000Z", 100, 1));
    ASSERT_LT(++writes, 10);
  }
  const auto busy = summed();
  index.forgetTallies();
  EXPECT_EQ(busy, summed());
}

TEST_F(SegmentIndexTest, OldestRowsComeInBatchesByStartThenPathWithoutClips) {
  index.add(seg("cam/b.mkv", "2024-01-02T10:00:00.000Z", 1000));
  index.add(seg("cam/a.mkv", "2024-01-02T10:00:00.000Z", 1000));
  index.add(seg("cam/clip.mkv", "2024-01-02T09:00:00.000Z", 1000, 1, "sub", std::nullopt, SegmentKind::clip));
  index.add(seg("cam/c.mkv", "2024-01-02T10:05:00.000Z", 1000));
  index.add(
      seg("other/x.mkv", "2024-01-02T08:00:00.000Z", 1000, 1, "sub", std::nullopt, SegmentKind::segment, "other"));
  auto first = index.oldestOf("cam", std::nullopt, 2);
  EXPECT_EQ(paths(first), (std::vector<std::string>{"cam/a.mkv", "cam/b.mkv"}));
  auto rest = index.oldestOf("cam", std::make_pair(first.back().start, first.back().path), 2);
  EXPECT_EQ(paths(rest), (std::vector<std::string>{"cam/c.mkv"}));
  EXPECT_EQ(index.latestOf("cam")->path, "cam/c.mkv");
  const auto upTo = index.maxRowId();
  EXPECT_TRUE(index.anyDeletable(upTo));
  for (const auto& p : {"cam/a.mkv", "cam/b.mkv", "cam/c.mkv", "other/x.mkv"}) index.deleteByPath(p);
  EXPECT_FALSE(index.anyDeletable(upTo));
  EXPECT_EQ(index.clipBytes(), 1);
  EXPECT_EQ(index.moveCamera("cam", "cam:1"), 1);
  EXPECT_EQ(index.cameraIdsWithRows(), (std::vector<std::string>{"cam:1"}));
}

}  // namespace
}  // namespace kep
