// Plans over segment rows, the concat list, the ffmpeg arguments and the readers of ffprobe's output.

#include <gtest/gtest.h>

#include "footage/footage_test_support.h"
#include "playback/clip_cut.h"
#include "playback/clip_stream.h"
#include "playback/export_plan.h"

namespace kep {
namespace {

using namespace std::chrono;
using test::at;

// Builds an indexed segment of cam1. Tests that name neither lens nor quality get a row without a
// lens in the "sub" stream, which is the quality most plans below ask for.
Segment row(std::string path, std::string_view start, std::int64_t ms, std::optional<std::string> lens = {},
            std::string quality = "sub") {
  Segment s;
  s.cameraId = "cam1";
  s.path = std::move(path);
  s.start = at(start);
  s.durationMs = ms;
  s.lens = std::move(lens);
  s.quality = std::move(quality);
  return s;
}

// The in-point is the distance from the start of the first file used to the start of the window,
// and the duration counts footage, not wall-clock time. Over the gap, the 60 s window holds 30 s
// of a.mkv and 20 s of b.mkv, hence 50 s.
TEST(ExportPlan, CoversTheWindowFromTheInPointAndSkipsGaps) {
  struct Case {
    const char* name;
    std::vector<Segment> rows;
    const char* from;
    const char* to;
    std::int64_t inpointMs, durationMs;
    std::size_t files;
  } cases[] = {
      {"inside one file",
       {row("a.mkv", "2025-03-01T10:00:00.000Z", 300'000)},
       "2025-03-01T10:00:30.000Z",
       "2025-03-01T10:01:00.000Z",
       30'000,
       30'000,
       1},
      {"over a gap",
       {row("a.mkv", "2025-03-01T10:00:00.000Z", 60'000), row("b.mkv", "2025-03-01T10:01:10.000Z", 60'000)},
       "2025-03-01T10:00:30.000Z",
       "2025-03-01T10:01:30.000Z",
       30'000,
       50'000,
       2},
      {"from before the first file",
       {row("b.mkv", "2025-03-01T10:01:00.000Z", 60'000), row("a.mkv", "2025-03-01T10:00:00.000Z", 60'000)},
       "2025-03-01T09:00:00.000Z",
       "2025-03-01T10:00:10.000Z",
       0,
       10'000,
       1},
  };
  for (const auto& c : cases) {
    // In the last case the rows come newest first and the window opens an hour before any footage.
    // The in-point is then 0 and not negative, the duration is the 10 s that exist, and b.mkv,
    // which starts after the window closes, is left out.
    const auto plan = ExportPlan::plan(c.rows, at(c.from), std::nullopt, "sub", at(c.to));
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(duration_cast<milliseconds>(plan->inpoint).count(), c.inpointMs) << c.name;
    EXPECT_EQ(duration_cast<milliseconds>(plan->duration).count(), c.durationMs) << c.name;
    EXPECT_EQ(plan->segments.size(), c.files) << c.name;
  }
}

// The first row listed belongs to lens 1 but starts ten seconds after the lens 0 row, so choosing
// by list position would give the wrong files. The "main" row has the right lens and time and is
// dropped for its quality alone.
TEST(ExportPlan, TakesOneStreamAndNothingOutsideTheWindow) {
  const std::vector<Segment> rows{row("cam1/1/b.mkv", "2025-03-01T10:00:10.000Z", 60'000, "1"),
                                  row("cam1/0/a.mkv", "2025-03-01T10:00:00.000Z", 60'000, "0"),
                                  row("cam1/0/c.mkv", "2025-03-01T10:01:00.000Z", 60'000, "0"),
                                  row("cam1/main/a.mkv", "2025-03-01T10:00:00.000Z", 60'000, "0", "main")};
  // Without a lens, the lens of the earliest row.
  auto plan =
      ExportPlan::plan(rows, at("2025-03-01T10:00:00.000Z"), std::nullopt, "sub", at("2025-03-01T10:02:00.000Z"));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->segments.size(), 2u);
  EXPECT_EQ(plan->segments[0].path, "cam1/0/a.mkv");
  EXPECT_EQ(plan->segments[1].path, "cam1/0/c.mkv");
  // No footage in the window gives no plan at all, not an empty one: the last row ends at
  // 10:02:00, and this window opens at 10:05:00.
  EXPECT_FALSE(
      ExportPlan::plan(rows, at("2025-03-01T10:05:00.000Z"), std::nullopt, "sub", at("2025-03-01T10:06:00.000Z")));
  // A lens that is asked for by name must match; there is no falling back to another lens that has
  // footage.
  EXPECT_FALSE(
      ExportPlan::plan(rows, at("2025-03-01T10:00:00.000Z"), std::string("2"), "sub", at("2025-03-01T10:01:00.000Z")));
}

// The concat list is read line by line, so a line break inside a path would split its entry in
// two. Such a row is left out and the rest of the plan stands.
TEST(ExportPlan, LeavesOutAFileWhoseNameHoldsAControlCharacter) {
  const std::vector<Segment> rows{row("cam1/a\n.mkv", "2025-03-01T10:00:00.000Z", 60'000),
                                  row("cam1/b.mkv", "2025-03-01T10:01:00.000Z", 60'000)};
  auto plan =
      ExportPlan::plan(rows, at("2025-03-01T10:00:00.000Z"), std::nullopt, "sub", at("2025-03-01T10:02:00.000Z"));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->segments.size(), 1u);
  // With the first row gone, b.mkv starts a minute after the window opens. Its in-point is
  // therefore 0, and the list has no inpoint line.
  EXPECT_EQ(plan->concatList("/r"), "file '/r/cam1/b.mkv'");
  // When the unusable row was the only one, nothing is left to play and there is no plan.
  EXPECT_FALSE(
      ExportPlan::plan({rows[0]}, at("2025-03-01T10:00:00.000Z"), std::nullopt, "sub", at("2025-03-01T10:01:00.000Z")));
}

TEST(ExportPlan, ConcatListQuotesEveryPathAndPutsTheInPointAfterTheFirst) {
  ExportPlan plan;
  plan.segments = {row("cam1/it's.mkv", "2025-03-01T10:00:00.000Z", 60'000),
                   row("cam1/b.mkv", "2025-03-01T10:01:00.000Z", 60'000)};
  plan.inpoint = milliseconds(30'250);
  plan.duration = seconds(60);
  // Inside single quotes nothing can be escaped, so the quote in it's closes the string, adds an
  // escaped quote and opens a new string; the doubled backslash is only C++ spelling. An inpoint
  // line applies to the file line before it, so it must directly follow the first file and come
  // before the second.
  EXPECT_EQ(plan.concatList("/rec"), "file '/rec/cam1/it'\\''s.mkv'\ninpoint 30.250000\nfile '/rec/cam1/b.mkv'");
  plan.inpoint = {};
  EXPECT_EQ(plan.concatList("/rec").find("inpoint"), std::string::npos);
}

// The end of the clip is the in-point plus the duration, and it must not move. Going from 10 s
// back to 7.5 s adds 2.5 s to the 20 s, so both plans end 30 s into the file. Only the copy
// changes; the original plan is used again below.
TEST(ExportPlan, AnEarlierKeyframeMovesTheInPointAndKeepsTheEnd) {
  ExportPlan plan;
  plan.segments = {row("a.mkv", "2025-03-01T10:00:00.000Z", 60'000)};
  plan.inpoint = seconds(10);
  plan.duration = seconds(20);
  const auto moved = plan.withInpoint(milliseconds(7'500));
  EXPECT_EQ(moved.inpoint, milliseconds(7'500));
  EXPECT_EQ(moved.duration, milliseconds(22'500));
  EXPECT_EQ(moved.startsAt(), at("2025-03-01T10:00:07.500Z"));
  // A point later than the present one would cut off wanted footage, and a negative one lies
  // before the file. Both leave the in-point at 10 s.
  EXPECT_EQ(plan.withInpoint(seconds(11)).inpoint, seconds(10));
  EXPECT_EQ(plan.withInpoint(seconds(-1)).inpoint, seconds(10));
}

// The target is twice the source's rate, rounded up to whole megabits and held within bounds that
// depend on the height. At 1080 lines, 4M gives 8M, 1M is lifted to 6M and 20M is cut to 16M. At
// 480 lines, 2.6M doubles to 5.2M and becomes 6M. With the rate missing or zero, the height alone
// decides.
TEST(Encode, TargetBitrateFollowsTheSourceWithinItsHeightsBounds) {
  struct Case {
    std::optional<std::int64_t> height, bps;
    const char* want;
  } cases[] = {{1080, 4'000'000, "8M"}, {1080, 1'000'000, "6M"}, {1080, 20'000'000, "16M"}, {{}, {}, "4M"},
               {480, 2'600'000, "6M"},  {720, 3'100'000, "7M"},  {2160, {}, "10M"},         {1440, 0, "8M"}};
  for (const auto& c : cases) EXPECT_EQ(targetBitrate(c.height, c.bps), c.want);
}

// The order of the arguments is part of what is checked, since ffmpeg applies options to the input
// or output that follows them. Standing after -i, -t limits the output.
TEST(Encode, ArgumentsForEachRungAndSpeed) {
  using V = std::vector<std::string>;
  const std::string list = "/w/l.list";
  const auto software = EncodeRung::software();
  const EncodeRung vaapi{"vaapi", "/dev/dri/renderD128", "vaapi"};
  // The leading true asks for sound. At normal speed it yields an AAC track next to the copied
  // video; the sped-up case below passes true as well and still ends in -an.
  EXPECT_EQ(clipFfmpegArgs(true, milliseconds(61'500), list, software, 1, ClipVideo::copy),
            (V{"-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list, "-t", "61.500", "-c:v",
               "copy", "-c:a", "aac"}));
  // Dividing the timestamps by 4 packs four seconds of footage into one, and fps=15 then drops the
  // surplus frames. This needs decoded frames, so it goes with transcoding. At 15 frames a second,
  // -g 30 puts a keyframe at least every two seconds.
  EXPECT_EQ(clipFfmpegArgs(true, seconds(10), list, software, 4, ClipVideo::transcode), (V{"-nostdin",
                                                                                           "-loglevel",
                                                                                           "error",
                                                                                           "-f",
                                                                                           "concat",
                                                                                           "-safe",
                                                                                           "0",
                                                                                           "-i",
                                                                                           list,
                                                                                           "-t",
                                                                                           "10.000",
                                                                                           "-vf",
                                                                                           "setpts=PTS/4,fps=15",
                                                                                           "-c:v",
                                                                                           "libx264",
                                                                                           "-preset",
                                                                                           "veryfast",
                                                                                           "-crf",
                                                                                           "23",
                                                                                           "-g",
                                                                                           "30",
                                                                                           "-an"}));
  // h264_vaapi takes frames that lie in the device's memory, so the filter chain has to end with
  // format=nv12,hwupload. This rung is steered by bitrate and not by -crf: a 4M source at 1080
  // lines gives the 8M seen here.
  EXPECT_EQ(clipFfmpegArgs(false, seconds(10), list, vaapi, 2, ClipVideo::transcode, 4'000'000, 1080),
            (V{"-nostdin",
               "-loglevel",
               "error",
               "-vaapi_device",
               "/dev/dri/renderD128",
               "-f",
               "concat",
               "-safe",
               "0",
               "-i",
               list,
               "-t",
               "10.000",
               "-vf",
               "setpts=PTS/2,fps=15,format=nv12,hwupload",
               "-c:v",
               "h264_vaapi",
               "-b:v",
               "8M",
               "-g",
               "30",
               "-an"}));
  // Copy never names the device.
  EXPECT_EQ(clipFfmpegArgs(false, seconds(1), list, vaapi, 1, ClipVideo::copy)[3], "-f");
  const auto frag = fragmentedMp4Args(false, seconds(1), list, software, 1, ClipVideo::copy);
  // Only the tail is compared; the arguments before it are those of a clip. The output is a pipe,
  // which cannot seek back to fill in an index, so the header goes out empty at the start and the
  // media follows in fragments. -frag_duration is in microseconds: 300000 is 0.3 s.
  EXPECT_EQ(V(frag.end() - 7, frag.end()), (V{"-movflags", "frag_keyframe+empty_moov+default_base_moof",
                                              "-frag_duration", "300000", "-f", "mp4", "pipe:1"}));
  // The rungs are listed in the order to be tried. Software closes the list in both cases, so
  // there is an encoder even without a device.
  EXPECT_EQ(encodeRungs(std::nullopt), (std::vector<EncodeRung>{software}));
  EXPECT_EQ(encodeRungs(std::string("/dev/dri/renderD128")), (std::vector<EncodeRung>{vaapi, software}));
}

TEST(Encode, OnlyH264IsCopied) {
  // The argument is a list of codecs and the case of the letters does not matter. An empty list
  // gives copy, while a codec that is present but unknown gives transcode: one is the absence of
  // an objection, the other a codec that could not be confirmed.
  EXPECT_EQ(clipVideoFor({std::string("H264")}), ClipVideo::copy);
  EXPECT_EQ(clipVideoFor({}), ClipVideo::copy);
  EXPECT_EQ(clipVideoFor({std::string("hevc")}), ClipVideo::transcode);
  EXPECT_EQ(clipVideoFor({std::nullopt}), ClipVideo::transcode);
}

TEST(Probes, VideoFactsAndAudioPresenceFromFfprobesOutput) {
  // The lines come as codec, height and bitrate, while the struct puts the bitrate first. A
  // carriage return is stripped, the codec is lowered, and a field reading N/A stays empty without
  // spoiling the others.
  EXPECT_EQ(videoFactsFromOutput("h264\r\n1080\n4000000\n"), (VideoFacts{4'000'000, "h264", 1080}));
  EXPECT_EQ(videoFactsFromOutput("HEVC\n720\nN/A\n"), (VideoFacts{std::nullopt, "hevc", 720}));
  EXPECT_EQ(videoFactsFromOutput(""), VideoFacts{});
  struct Case {
    const char* output;
    AudioPresence want;
  } cases[] = {
      {"", AudioPresence::none},           {"1,N/A\n", AudioPresence::silent}, {"1,0\n2,37\n", AudioPresence::delivers},
      {"1,12\n", AudioPresence::delivers}, {"1,x\n", AudioPresence::unknown},  {"a,1\n", AudioPresence::unknown},
      {"1,2,3\n", AudioPresence::unknown}, {"1\n", AudioPresence::unknown}};
  // Each line is a pair, and one stream with a number above zero is enough for delivers, as "2,37"
  // is after "1,0". No lines at all means no audio stream. A line that does not parse as a pair
  // gives unknown, not none, so a garbled reading is never taken for a file without sound.
  for (const auto& c : cases) EXPECT_EQ(audioPresenceFromOutput(c.output), c.want) << c.output;
}

TEST(Keyframes, PacketLinesAndTheLatestKeyframeAtOrBeforeATime) {
  // A K in the flags marks a keyframe. The time is kept in whole milliseconds, and a line whose
  // time is missing or negative yields no packet.
  EXPECT_EQ(parsePacket("12.345,K_"), (Packet{milliseconds(12'345), true}));
  EXPECT_EQ(parsePacket(" 12.345,__ "), (Packet{milliseconds(12'345), false}));
  EXPECT_FALSE(parsePacket("N/A,K_"));
  EXPECT_FALSE(parsePacket("-1.0,K_"));
  const auto packets = parsePackets("30.000,K_\n33.000,__\nwarning\n40.000,K_\n");
  // Four lines give three packets: the stray "warning" is passed over and does not end the
  // reading. The packet at 33 s is kept but has no K, so the search from 37 s goes back to 30 s.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(latestKeyframe(packets, seconds(37)), seconds(30));
  EXPECT_EQ(latestKeyframe(packets, seconds(40)), seconds(40));  // a keyframe at the time counts
  EXPECT_FALSE(latestKeyframe(packets, seconds(29)));
  const auto args = keyframeArgs("/r/a.mkv", seconds(17), milliseconds(37'001));
  // ffprobe reads an interval as start%end. With nothing after the percent sign it reads on to the
  // end of the file, which is what a missing end time asks for.
  EXPECT_EQ(args[9], "17.000%37.001");
  EXPECT_EQ(keyframeArgs("/r/a.mkv", seconds(0), std::nullopt)[9], "0.000%");
}

TEST(ClipCut, ALiveEdgeWindowStartsThreeSecondsEarlier) {
  const UtcTime from = at("2025-03-01T10:00:00.000Z");
  const UtcTime to = at("2025-03-01T10:00:30.000Z");
  // The second argument is where the indexed footage ends. If it reaches the window's end, even
  // exactly, the start stays put. If it falls short, or nothing is indexed, the start moves back
  // three seconds.
  EXPECT_EQ(clipStart(from, at("2025-03-01T10:05:00.000Z"), to), from);
  EXPECT_EQ(clipStart(from, to, to), from);
  EXPECT_EQ(clipStart(from, at("2025-03-01T10:00:10.000Z"), to), from - seconds(3));
  EXPECT_EQ(clipStart(from, std::nullopt, to), from - seconds(3));
  const std::vector<Segment> rows{row("a", "2025-03-01T10:00:00.000Z", 60'000, "0"),
                                  row("b", "2025-03-01T10:01:00.000Z", 60'000, "1"),
                                  row("c", "2025-03-01T10:03:00.000Z", 60'000, "1", "main")};
  // Unlike a plan, which settles on the lens of the earliest row, this looks across all lenses
  // when none is given: lens 1 ends at 10:02:00, a minute after lens 0. Row c ends later still but
  // is of the "main" quality and does not count.
  EXPECT_EQ(latestIndexedEnd(rows, std::nullopt, "sub"), at("2025-03-01T10:02:00.000Z"));
  EXPECT_EQ(latestIndexedEnd(rows, std::string("0"), "sub"), at("2025-03-01T10:01:00.000Z"));
  EXPECT_FALSE(latestIndexedEnd(rows, std::string("2"), "sub"));
}

// Zero, negative, empty and non-numeric values all fall back to the default of 3. One process sets
// the variable six times and sees each change, so the value cannot be cached at first use.
TEST(ClipStreams, TheCapReadsItsVariableAtEveryCall) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"0", 3}, {"-2", 3}, {"abc", 3}, {"", 3}, {"1", 1}, {"5", 5}};
  for (const auto& c : cases) {
    ::setenv("NVHUB_MAX_CLIP_STREAMS", c.value, 1);
    EXPECT_EQ(maxClipStreams(), c.want) << c.value;
  }
  ::unsetenv("NVHUB_MAX_CLIP_STREAMS");
  // Checked after the variable is removed, so this covers unset as distinct from empty. The
  // environment belongs to the whole process, and a value left behind would reach tests that run
  // later.
  EXPECT_EQ(maxClipStreams(), 3);
  ::setenv("NVHUB_TEST_CLIP_IDLE_SECONDS", "500", 1);
  EXPECT_EQ(clipIdleLimit(), seconds(120));  // the seam only shortens
  ::setenv("NVHUB_TEST_CLIP_IDLE_SECONDS", "2", 1);
  // Below the normal 120 s the value is taken as it is, while the 500 above was held to 120.
  EXPECT_EQ(clipIdleLimit(), seconds(2));
  ::unsetenv("NVHUB_TEST_CLIP_IDLE_SECONDS");
}

}  // namespace
}  // namespace kep
