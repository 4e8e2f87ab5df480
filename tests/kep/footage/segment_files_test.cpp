/*
 * Checks how footage is named and how ffmpeg's log is read. Ids become folder names, and UTC
 * seconds become file names that can be read back. Log lines are split into level and text, and
 * SegmentClock takes such texts in order: an input start first, then segment lines whose pts_time
 * is added to it. segmentStart joins both sources, preferring a learned start and falling back to
 * the name.
 */
#include <gtest/gtest.h>

#include "footage/segment_files.h"
#include "footage_test_support.h"
#include "state/state_test_support.h"

namespace kep {
namespace {

using namespace std::chrono;
using test::at;

TEST(SegmentFolders, CameraAndLensNamesStayInsideTheRoot) {
  // The usual ids keep the folders they always had.
  const std::pair<std::string, std::string> kept[] = {
      {"192.168.1.20", "192-168-1-20"},
      {"urn:uuid:12ab", "urn-uuid-12ab"},
      {"AA:BB:CC:00:00:01", "AA-BB-CC-00-00-01"},
      {"cam_2", "cam_2"},
  };
  for (const auto& [id, folder] : kept) EXPECT_EQ(cameraDirName(id), folder) << id;
  // Ids the replacements take apart get a hash after what is left of them, so they stay apart.
  const std::pair<std::string, std::string> hashed[] = {
      {"...", "camera"}, {"", "camera"},    {"---", "camera"},
      {"a..b", "a-b"},   {"-ab-", "ab"},    {"../../etc", "etc"},
      {"a--b", "a-b"},   {"Ünï_x", "n-_x"}, {"AA-BB-CC-00-00-01", "AA-BB-CC-00-00-01"},
  };
  for (const auto& [id, start] : hashed) {
    const std::string folder = cameraDirName(id);
    EXPECT_EQ(folder.substr(0, start.size() + 2), start + "_h") << id;
    // The suffix is 14 characters, "_h" and 12 more, so "a..b" becomes a folder name of 17.
    EXPECT_EQ(folder.size(), start.size() + 14) << id;
    EXPECT_EQ(folder.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
              std::string::npos)
        << id;
  }
  EXPECT_NE(cameraDirName("a:b"), cameraDirName("a/b"));
  // The id with colons already owns the plain dashed folder, so the id written with dashes must
  // get the hash or two cameras would share one folder.
  EXPECT_NE(cameraDirName("AA:BB:CC:00:00:01"), cameraDirName("AA-BB-CC-00-00-01"));
  // 54 is the 14 of the suffix plus at most 40 characters kept from the id.
  EXPECT_LE(cameraDirName(std::string(1100, 'A')).size(), 54u);

  const std::pair<std::string, std::string> lenses[] = {
      {"1", "1"}, {"a/b", "a_b"}, {"..", "_"}, {".", "_"}, {"", "_"}, {"...", "_"}, {"../x", ".._x"}, {"2.1", "2.1"},
  };
  // Lens names follow another rule: a slash becomes an underscore and dots stay, but a name that
  // is empty or only dots becomes a single underscore.
  for (const auto& [lens, folder] : lenses) EXPECT_EQ(lensDirName(lens), folder) << lens;

  // The sub stream lies directly in the camera's or lens's folder, and main in a subfolder of it.
  EXPECT_EQ(streamFolder("cam-1", std::nullopt, "sub"), "cam-1");
  EXPECT_EQ(streamFolder("cam-1", std::nullopt, "main"), "cam-1/main");
  EXPECT_EQ(streamFolder("cam", std::string("2"), "sub"), "cam/2");
  EXPECT_EQ(streamFolder("cam", std::string(".."), "main"), "cam/_/main");
}

TEST(SegmentNames, AreTheUtcSecondAndReadBack) {
  // The fraction is cut off, not rounded: 05.999 stays second 05.
  EXPECT_EQ(segmentFileName(at("2024-01-02T03:04:05.999Z")), "2024-01-02T03-04-05Z.mkv");
  const auto t = at("2024-01-02T03:04:05.000Z");
  // Folders before the last slash or backslash are ignored and the extension may be missing, but
  // the rest has to match from end to end.
  for (std::string_view s : {"cam/2024-01-02T03-04-05Z.mkv", "2024-01-02T03-04-05Z.mkv", "2024-01-02T03-04-05Z",
                             "a\\b\\2024-01-02T03-04-05Z.mkv"})
    EXPECT_EQ(segmentNameTime(s), t) << s;
  for (std::string_view s :
       {"2024-01-02T03:04:05Z.mkv", "clip.mkv", "2024-01-02T03-04-05Z.mkv.part", "", "x2024-01-02T03-04-05Z.mkv"})
    EXPECT_EQ(segmentNameTime(s), std::nullopt) << s;
  EXPECT_EQ(segmentFileTime("2024-01-02T03-04-05Z.mkv"), t);
  // segmentFileTime is stricter: it wants a bare file name with its extension.
  EXPECT_EQ(segmentFileTime("2024-01-02T03-04-05Z"), std::nullopt);
  EXPECT_EQ(segmentFileTime("cam/2024-01-02T03-04-05Z.mkv"), std::nullopt);
  // Fields beyond their unit carry, as calendar arithmetic does.
  EXPECT_EQ(segmentNameTime("2024-13-01T00-00-00Z"), at("2025-01-01T00:00:00.000Z"));
  // Day 0 of March is 29 February in this leap year, hour 24 carries to 1 March at 00:00, and
  // second 60 adds the minute.
  EXPECT_EQ(segmentNameTime("2024-03-00T24-00-60Z"), at("2024-03-01T00:01:00.000Z"));
}

TEST(FfmpegLines, SplitIntoLevelAndText) {
  const auto seg = FfmpegLine::parse(
      "[segment @ 0x55d0c8a0] [verbose] segment:'/r/cam/2024-01-02T03-05-00Z.mkv' starts with packet stream:0 "
      "pts:300016 pts_time:300.016 frame:7500",
      std::nullopt);
  EXPECT_EQ(seg.level, FfmpegLevel::verbose);
  // Only the level tag is taken out; the context before it stays, as segment lines are recognized
  // later from this text.
  EXPECT_EQ(seg.text,
            "[segment @ 0x55d0c8a0] segment:'/r/cam/2024-01-02T03-05-00Z.mkv' starts with packet stream:0 "
            "pts:300016 pts_time:300.016 frame:7500");
  EXPECT_EQ(FfmpegLine::parse("[error]Connection refused", std::nullopt).text, "Connection refused");
  EXPECT_EQ(FfmpegLine::parse("[a @ b] [c @ d] [fatal] x", std::nullopt).text, "[a @ b] [c @ d] x");
  // Untagged lines inherit; the first line is a warning; a bracket without " @ " is no context.
  EXPECT_EQ(FfmpegLine::parse("  Stream #0:0: Video: h264", FfmpegLevel::verbose).level, FfmpegLevel::verbose);
  EXPECT_EQ(FfmpegLine::parse("plain", std::nullopt).level, FfmpegLevel::warning);
  // Reading stops at the first bracket that is no context, so the [info] behind it is not taken as
  // the level and the inherited error stands.
  const auto odd = FfmpegLine::parse("[segment] [info] x", FfmpegLevel::error);
  EXPECT_EQ(odd.level, FfmpegLevel::error);
  EXPECT_EQ(odd.text, "[segment] [info] x");
  EXPECT_EQ(toString(FfmpegLevel::panic), "panic");
  EXPECT_TRUE(isInformational(FfmpegLevel::info));
  EXPECT_FALSE(isInformational(FfmpegLevel::warning));
}

// The line as it looks once its level tag is gone. The two times are separate arguments so that a
// test can make them disagree.
std::string segmentLine(std::string_view name, std::string_view pts, std::string_view ptsTime) {
  return "[segment @ 0x1] segment:'/r/cam/" + std::string(name) +
         "' starts with packet stream:0 pts:" + std::string(pts) + " pts_time:" + std::string(ptsTime);
}

// The hub's clock for these tests, 100 s after the input start they mostly use.
const UtcTime kNow{seconds{1'700'000'100}};

TEST(SegmentClock, LearnsStartsFromTheInputStartAndSegmentLines) {
  SegmentClock clock;
  // Before any input line a segment line only names the current segment.
  EXPECT_EQ(clock.observe(segmentLine("a.mkv", "0", "0.000000"), kNow), std::nullopt);
  EXPECT_EQ(clock.currentSegment(), "a.mkv");
  EXPECT_EQ(clock.startOf("a.mkv"), std::nullopt);

  // Two hours off the hub's clock: ignored; a later one within the hour is taken, and then kept.
  EXPECT_EQ(clock.observe("  Duration: N/A, start: 1699992900.000000, bitrate: N/A", kNow), std::nullopt);
  EXPECT_EQ(clock.inputStart(), std::nullopt);
  clock.observe("  Duration: N/A, start: 1700000000.000000, bitrate: N/A", kNow);
  EXPECT_EQ(clock.inputStart(), UtcTime{seconds{1'700'000'000}});
  // The first accepted start stands until a reset, so this one, 50 s later, changes nothing.
  clock.observe("  Duration: N/A, start: 1700000050.000000, bitrate: N/A", kNow);
  EXPECT_EQ(clock.inputStart(), UtcTime{seconds{1'700'000'000}});

  // observe returns a name only when it has learned that segment's start, here 1,700,000,000 + 300
  // s.
  EXPECT_EQ(clock.observe(segmentLine("b.mkv", "300000", "300.000000"), kNow), "b.mkv");
  EXPECT_EQ(clock.startOf("/r/cam/b.mkv"), UtcTime{seconds{1'700'000'300}});
  // A 90 kHz time base does not pass the consistency test.
  EXPECT_EQ(clock.observe(segmentLine("c.mkv", "27000000", "300.000000"), kNow), std::nullopt);
  EXPECT_EQ(clock.currentSegment(), "c.mkv");
  // Milliseconds rounded with halves up: 0.0005 s after the input start.
  clock.reset();
  EXPECT_EQ(clock.inputStart(), std::nullopt);
  EXPECT_EQ(clock.currentSegment(), std::nullopt);
  EXPECT_EQ(clock.startOf("b.mkv"), UtcTime{seconds{1'700'000'300}});  // learned starts survive a reset
  clock.observe("Duration: N/A, start: 1700000000.0004995, bitrate: N/A", kNow);
  // 499.5 microseconds round up to 500 here, and those round up to 1 ms for the segment below.
  // Rounding straight to milliseconds would have given 0.
  EXPECT_EQ(clock.inputStart(), UtcTime{microseconds{1'700'000'000'000'500}});
  clock.observe(segmentLine("d.mkv", "0", "0"), kNow);
  EXPECT_EQ(clock.startOf("d.mkv"), UtcTime{milliseconds{1'700'000'000'001}});
}

TEST(SegmentClock, KeepsTheNewest64Starts) {
  SegmentClock clock;
  clock.observe("Duration: N/A, start: 1700000000.000000", kNow);
  // One name more than the limit, so the oldest, s0, has to go.
  for (int i = 0; i < 65; ++i) clock.observe(segmentLine("s" + std::to_string(i) + ".mkv", "1000", "1.0"), kNow);
  EXPECT_EQ(clock.starts().size(), 64u);
  EXPECT_EQ(clock.startOf("s0.mkv"), std::nullopt);
  EXPECT_TRUE(clock.startOf("s1.mkv"));
  // A name learned again takes the new start and keeps its place.
  clock.observe(segmentLine("s1.mkv", "2000", "2.0"), kNow);
  EXPECT_EQ(clock.starts().front().first, "s1.mkv");
  EXPECT_EQ(clock.startOf("s1.mkv"), UtcTime{seconds{1'700'000'002}});
}

TEST(SegmentStart, TakesTheLearnedStartWithinTenSecondsOfTheName) {
  test::LogCapture log;
  SegmentClock clock;
  const std::string name = "2023-11-14T22-13-20Z.mkv";  // 1,700,000,000 s
  clock.observe("Duration: N/A, start: 1699999990.001000", UtcTime{seconds{1'700'000'000}});
  clock.observe(segmentLine(name, "0", "0.000"), kNow);
  bool named = false;
  EXPECT_EQ(segmentStart(clock, "cam", name, named), UtcTime{milliseconds{1'699'999'990'001}});  // 9.999 s early
  EXPECT_FALSE(named);
  // Without the reset the earlier input start would be kept and the new one ignored.
  clock.reset();
  clock.observe("Duration: N/A, start: 1699999990.000000", kNow);
  clock.observe(segmentLine(name, "0", "0.000"), kNow);  // exactly 10 s: the name wins
  EXPECT_EQ(segmentStart(clock, "cam", "cam/" + name, named), UtcTime{seconds{1'700'000'000}});
  EXPECT_TRUE(named);
  // The flag is still set from the call before, so this second fallback to a name adds no log
  // line.
  EXPECT_EQ(segmentStart(clock, "cam", "2023-11-14T22-13-21Z.mkv", named), UtcTime{seconds{1'700'000'001}});
  EXPECT_EQ(log.lines.size(), 1u) << log.all();
  // The first "cam" is the camera id, the second belongs to the path that was passed in.
  EXPECT_TRUE(log.has("segment start for cam/cam/" + name + " is read from its name, to the second"));
  // With no learned start and no time in the name, there is nothing to fall back on.
  EXPECT_EQ(segmentStart(clock, "cam", "clip.mkv", named), std::nullopt);
}

}  // namespace
}  // namespace kep
