/*
 * Exercises the service's second look at segment lengths, with real files made by ffmpeg and rows
 * that claim other lengths. remeasure() picks the rows whose length is suspect, reads their files
 * and writes the true length to the index, where durationOf() finds it. One test counts ffprobe
 * runs to show that an answer is remembered until the file changes. The last covers sweep(), which
 * must not run twice at once. The tests need ffmpeg on the PATH.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "footage/segment_index.h"
#include "nv_core/logging.h"
#include "recording/recording_service.h"
#include "state/hub_database.h"
#include "state/state_test_support.h"
#include "tests/kep/footage/footage_test_support.h"
#include "tests/kep/run_on.h"
#include "tests/source_dir.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::at;

class Remeasure : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "rec" / "cam");
    // One real two-second Matroska file, long closed; every row below points at a copy of it.
    const fs::path file = dir.path() / "rec" / "cam" / "a.mkv";
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 2 -c:v "
        "mpeg4 -y '" +
        file.string() + "'";
    // A fatal failure in SetUp keeps the test body from running, so a machine without ffmpeg fails
    // here and not on odd durations.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* name : {"b.mkv", "c.mkv", "d.mkv", "e.mkv"})
      fs::copy_file(file, dir.path() / "rec" / "cam" / name);
    for (const auto& e : fs::directory_iterator(dir.path() / "rec" / "cam"))
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);
  }

  // Adds the row to the index and keeps a copy in `rows`, the list later handed to remeasure().
  // Starts follow from the count so far, five minutes apart: the first is 00:00, the third 00:10.
  Segment row(std::string name, std::int64_t ms, SegmentKind kind = SegmentKind::segment) {
    Segment s;
    s.cameraId = "cam";
    s.start = at("2025-03-01T00:00:00.000Z") + std::chrono::minutes(rows.size() * 5);
    s.durationMs = ms;
    s.bytes = 1;
    s.path = "cam/" + name;
    s.kind = kind;
    index.add(s);
    rows.push_back(s);
    return s;
  }

  // Asks the index and not `rows`, since the stored length is what a correction must change. A
  // missing row gives -1, which no expectation here accepts.
  std::int64_t durationOf(const std::string& path) {
    for (const auto& s : index.all())
      if (s.path == path) return s.durationMs;
    return -1;
  }

  test::TempDir dir;
  boost::asio::io_context io;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path());
  SegmentIndex index{*db};
  std::vector<Segment> rows;
  RecordingServiceOptions options() {
    RecordingServiceOptions o;
    o.root = (dir.path() / "rec").string();
    return o;
  }
};

TEST_F(Remeasure, OnlyTheNominalFiveMinutesAndOverTenAreMeasuredAgain) {
  row("a.mkv", 300'000);                     // nominal: suspect
  row("b.mkv", 5'000);                       // measured once: trusted
  row("c.mkv", 700'000);                     // over ten minutes: suspect
  row("d.mkv", 600'000);                     // ten minutes exactly: trusted
  row("e.mkv", 300'000, SegmentKind::clip);  // clips are not re-measured
  RecordingService service(io.get_executor(), options(), index, RetentionSettings{});
  // Two of the five rows are suspect, a and c. Their files last two seconds, so 300'000 and
  // 700'000 both become about 2'000, while b, d and e keep lengths that are just as wrong for
  // their files, which shows they were not read.
  EXPECT_EQ(test::runOn(io, service.remeasure(rows)), 2);
  EXPECT_NEAR(durationOf("cam/a.mkv"), 2'000, 200);
  EXPECT_EQ(durationOf("cam/b.mkv"), 5'000);
  EXPECT_NEAR(durationOf("cam/c.mkv"), 2'000, 200);
  EXPECT_EQ(durationOf("cam/d.mkv"), 600'000);
  EXPECT_EQ(durationOf("cam/e.mkv"), 300'000);
}

TEST_F(Remeasure, StopsAtItsLimit) {
  row("a.mkv", 300'000);
  row("c.mkv", 700'000);
  RecordingService service(io.get_executor(), options(), index, RetentionSettings{});
  // With a limit of one the rows are taken in the order given: a is corrected and c keeps its
  // 700'000.
  EXPECT_EQ(test::runOn(io, service.remeasure(rows, 1)), 1);
  EXPECT_NEAR(durationOf("cam/a.mkv"), 2'000, 200);
  EXPECT_EQ(durationOf("cam/c.mkv"), 700'000);
}

// A file that truly lasts the nominal five minutes is read once: its row is then known to be right, and every
// playback, export or clip over it would otherwise run the same ffprobe for the same answer. A change to the
// file is read again.
TEST_F(Remeasure, AFileReadAtTheNominalLengthIsNotReadAgainUntilItChanges) {
  const fs::path five = dir.path() / "rec" / "cam" / "five.mkv";
  // One tiny frame a second makes a file of exactly 300 seconds from only 300 frames.
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -f lavfi -i color=c=black:s=16x16:r=1 -t 300 -c:v mpeg4 "
      "-f matroska -y '" +
      five.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::last_write_time(five, fs::file_time_type::clock::now() - 1h);
  const fs::path log = dir.path() / "ffprobe.log";
  ::setenv("NV_FFPROBE_LOG", log.c_str(), 1);
  RecordingServiceOptions o = options();
  o.ffprobe = nv::testing::sourceDir() + "/tools/host_standins/ffprobe";
  RecordingService service(io.get_executor(), o, index, RetentionSettings{});
  // Before the first run there is no file; the stream then yields nothing and the count is 0.
  auto runs = [&] {
    std::ifstream in(log);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  const std::string path = five.string();
  // Measured before the row exists, so what the service remembers belongs to the file and not to
  // an index row.
  EXPECT_EQ(test::runOn(io, service.measureDurationMs(path)), 300'000);
  EXPECT_EQ(runs(), 1);
  row("five.mkv", 300'000);
  // 300'000 is a suspect length, so this row would normally cost a probe; the remembered answer
  // agrees with it, nothing is corrected and the run count stays at 1.
  EXPECT_EQ(test::runOn(io, service.remeasure(rows)), 0);
  EXPECT_EQ(test::runOn(io, service.measureDurationMs(path)), 300'000);
  EXPECT_EQ(runs(), 1);
  // Cut to a second: the row is wrong now, and the next measure reads the file.
  const std::string shorter =
      "ffmpeg -nostdin -loglevel error -f lavfi -i color=c=black:s=16x16:r=1 -t 1 -c:v mpeg4 "
      "-f matroska -y '" +
      five.string() + "'";
  ASSERT_EQ(std::system(shorter.c_str()), 0);
  // Half an hour is still old enough for a closed file, yet differs from the hour set before, so
  // the change shows in the time as well as in the size.
  fs::last_write_time(five, fs::file_time_type::clock::now() - 30min);
  EXPECT_EQ(test::runOn(io, service.remeasure(rows)), 1);
  EXPECT_EQ(runs(), 2);
  EXPECT_NEAR(durationOf("cam/five.mkv"), 1'000, 200);
  ::unsetenv("NV_FFPROBE_LOG");
}

TEST_F(Remeasure, ASweepWhileOneRunsIsSkippedAndTheNextRunsAgain) {
  std::vector<std::string> lines;
  nv::setCoreLog([&](std::string_view line) { lines.emplace_back(line); });
  RecordingService service(io.get_executor(), options(), index, RetentionSettings{});
  int done = 0;
  // The closure has a name because the spawned coroutines reach their captures through it; a
  // temporary would be gone before they first run.
  auto sweep = [&]() -> boost::asio::awaitable<void> {
    co_await service.sweep();
    ++done;
  };
  // Neither sweep starts until the loop below runs the context. The first is then still under way
  // when the second begins, and a skipped sweep returns normally, so `done` reaches 2 either way.
  boost::asio::co_spawn(io, sweep(), boost::asio::detached);
  boost::asio::co_spawn(io, sweep(), boost::asio::detached);
  // Gives up after 600 slices of 100 ms, about a minute, so a sweep that never ends fails the test
  // instead of hanging it.
  for (int i = 0; i < 600 && done < 2; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(done, 2);
  // Started after both have ended, this one must run: had the first left its mark of a running
  // sweep behind, the skip line would be counted twice.
  test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
    co_await service.sweep();
    co_return true;
  }());
  nv::setCoreLog({});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a sweep is still running; skipping this one"), 1);
}

}  // namespace
}  // namespace kep
