#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "footage/duration_probe.h"
#include "footage_test_support.h"
#include "platform/process.h"
#include "state/state_test_support.h"

namespace kep {
namespace {

using namespace std::chrono;

std::string script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir.path() / name;
  test::writeBytes(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::optional<std::int64_t> probe(boost::asio::io_context& io, std::string path, DurationProbeOptions options = {}) {
  return test::runOn(io, probeDurationMs(std::move(path), std::move(options)));
}

TEST(DurationProbe, MeasuresARealMatroskaFile) {
  test::TempDir dir;
  const std::string file = (dir.path() / "2024-01-02T03-04-05Z.mkv").string();
  const auto made = runProcessSync("ffmpeg",
                                   {"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                    "testsrc=duration=2:size=160x120:rate=10", "-c:v", "mpeg4", file},
                                   RunOptions{seconds(60)});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  boost::asio::io_context io;
  const auto ms = probe(io, file);
  ASSERT_TRUE(ms);
  EXPECT_GE(*ms, 1800);
  EXPECT_LE(*ms, 2200);
  // Not a media file, and no file at all: ffprobe fails, and that is none.
  test::writeBytes(dir.path() / "junk.mkv", "not matroska");
  EXPECT_EQ(probe(io, (dir.path() / "junk.mkv").string()), std::nullopt);
  EXPECT_EQ(probe(io, (dir.path() / "gone.mkv").string()), std::nullopt);
}

TEST(DurationProbe, AFileWithoutAContainerDurationIsMeasuredByItsLastPacket) {
  // Written to a pipe, ffmpeg cannot go back to put the duration in the header: the file a kill leaves.
  test::TempDir dir;
  const auto made =
      runProcessSync("ffmpeg",
                     {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v",
                      "mpeg4", "-f", "matroska", "pipe:1"},
                     RunOptions{seconds(60), 8 * 1024 * 1024});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string file = (dir.path() / "2024-01-02T03-04-05Z.mkv").string();
  test::writeBytes(file, made.out);
  boost::asio::io_context io;
  EXPECT_EQ(probe(io, file), std::nullopt);  // "N/A"
  const auto ms = test::runOn(io, probeSegmentMs(file));
  ASSERT_TRUE(ms);
  EXPECT_GE(*ms, 1800);
  EXPECT_LE(*ms, 2200);
  // Bytes no ffprobe can read have no length at all; the caller books its nominal one.
  test::writeBytes(dir.path() / "junk.mkv", "not matroska");
  EXPECT_EQ(test::runOn(io, probeSegmentMs((dir.path() / "junk.mkv").string())), std::nullopt);
}

TEST(DurationProbe, AMatroskaFileWithoutAPacketHoldsNoFootage) {
  // The file a kill leaves right after ffmpeg opened a segment: the header, cut off before the first cluster.
  // ffprobe meets its end before any packet and fails; that is no footage, not a file of unknown length.
  test::TempDir dir;
  const auto made =
      runProcessSync("ffmpeg",
                     {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v",
                      "mpeg4", "-f", "matroska", "pipe:1"},
                     RunOptions{seconds(60), 8 * 1024 * 1024});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto cluster = made.out.find("\x1f\x43\xb6\x75");
  ASSERT_NE(cluster, std::string::npos);
  const std::string cut = (dir.path() / "2024-01-02T03-04-05Z.mkv").string();
  test::writeBytes(cut, made.out.substr(0, cluster));
  // And one that ffmpeg closed whole before any packet came.
  const std::string closed = (dir.path() / "2024-01-02T03-05-00Z.mkv").string();
  const auto empty = runProcessSync("ffmpeg",
                                    {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                     "-frames:v", "0", "-c:v", "mpeg4", "-f", "matroska", closed},
                                    RunOptions{seconds(60)});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  boost::asio::io_context io;
  for (const auto& file : {cut, closed}) {
    EXPECT_EQ(test::runOn(io, probeSegmentMs(file)), 0) << file;
    EXPECT_EQ(test::runOn(io, probeLastPacketMs(file)), 0) << file;
  }
  // A failure of another kind, or a probe killed by a signal, still tells nothing of the file.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"echo 'x.mkv: End of file' >&2; exit 1", 0},
      {"echo 'x.mkv: Invalid data found when processing input' >&2; exit 1", std::nullopt},
      {"echo 'x.mkv: End of file' >&2; kill -9 $$", std::nullopt},
  };
  int n = 0;
  for (const auto& [body, expected] : cases) {
    DurationProbeOptions options;
    options.ffprobePath = script(dir, "failing" + std::to_string(n++), body);
    EXPECT_EQ(test::runOn(io, probeLastPacketMs("x.mkv", options)), expected) << body;
  }
}

TEST(DurationProbe, ReadsOnlyAFiniteNumberFromASuccessfulRun) {
  test::TempDir dir;
  boost::asio::io_context io;
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"echo 12.3456", 12346},    {"echo N/A", std::nullopt},         {"echo ' 0.0004 '", 0},
      {"echo nan", std::nullopt}, {"echo 1.5; exit 1", std::nullopt}, {"echo", std::nullopt},
  };
  int n = 0;
  for (const auto& [body, expected] : cases) {
    DurationProbeOptions options;
    options.ffprobePath = script(dir, "ffprobe" + std::to_string(n++), body);
    EXPECT_EQ(probe(io, "x.mkv", options), expected) << body;
  }
  // The arguments ffprobe is given.
  DurationProbeOptions echoArgs;
  echoArgs.ffprobePath = script(dir, "args", "echo \"$*\" > \"$(dirname \"$0\")/seen\"; echo 1");
  EXPECT_EQ(probe(io, "/r/a b.mkv", echoArgs), 1000);
  EXPECT_EQ(test::readBytes(dir.path() / "seen"),
            "-v error -probesize 32768 -nofind_stream_info -show_entries format=duration -of default=nw=1:nk=1 "
            "/r/a b.mkv\n");
}

TEST(DurationProbe, AMissingOrHangingProgramGivesNone) {
  test::TempDir dir;
  boost::asio::io_context io;
  DurationProbeOptions missing;
  missing.ffprobePath = (dir.path() / "no-such-ffprobe").string();
  EXPECT_EQ(probe(io, "x.mkv", missing), std::nullopt);

  DurationProbeOptions hanging;
  hanging.ffprobePath = script(dir, "slow", "sleep 30; echo 1");
  hanging.limit = milliseconds(300);
  const auto started = steady_clock::now();
  EXPECT_EQ(probe(io, "x.mkv", hanging), std::nullopt);
  EXPECT_LT(steady_clock::now() - started, seconds(20));  // killed at its limit, not left to finish
}

}  // namespace
}  // namespace kep
