#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "footage/footage_io.h"
#include "footage/segment_index.h"
#include "recording/camera_recorder.h"
#include "state/hub_database.h"
#include "state/state_test_support.h"
#include "tests/kep/run_on.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A stand-in ffmpeg: it writes its time-named file as the segment muxer does, with its level-tagged lines on
// standard error, while the file "run" beside it exists; then it reports a read failure and exits 1, as ffmpeg
// does when its input ends. Set QUIET=1 and it writes nothing, as an ffmpeg still waiting for its input; set
// TSWARN=1 and it first reports the time stamp troubles of a camera with a jumpy clock.
constexpr const char* kFakeFfmpeg = R"(#!/bin/sh
here=$(dirname "$0")
for out; do :; done
file="$(dirname "$out")/$(date -u +%Y-%m-%dT%H-%M-%SZ).mkv"
echo "[rtsp @ 0x5581] [warning] max delay reached. need to consume packet" >&2
if [ -n "$TSWARN" ]; then
  echo "[matroska @ 0x5583] [warning] Non-monotonic DTS; previous: 90, current: 80; changing to 90." >&2
  echo "[matroska @ 0x5583] [warning] Non-monotonic DTS; previous: 91, current: 81; changing to 91." >&2
  echo "[segment @ 0x5584] [warning] Invalid timestamps stream=0, pts=-1, dts=0, size=512" >&2
fi
while [ -e "$here/run" ]; do
  [ -n "$QUIET" ] || printf 'cluster' >> "$file"
  sleep 0.1
done
echo "[in#0/rtsp @ 0x5582] [error] Error during demuxing: Connection reset by peer" >&2
exit 1
)";

class CameraRecorderStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    program = dir.path() / "ffmpeg";
    std::ofstream(program) << kFakeFfmpeg;
    ::chmod(program.c_str(), 0755);
    std::ofstream(dir.path() / "run") << "";
  }

  std::unique_ptr<CameraRecorder> recorder(std::chrono::seconds stallLimit = 120s,
                                           std::optional<fs::path> root = std::nullopt) {
    RecorderOptions o;
    o.cameraId = "cam";
    o.inputUrl = "rtsp://127.0.0.1:1/cam_sub";
    o.root = root.value_or(dir.path() / "rec").string();
    o.stallLimit = stallLimit;
    o.program = program.string();
    o.stopGrace = 2s;
    return std::make_unique<CameraRecorder>(io.get_executor(), o, footage, index);
  }

  void start(CameraRecorder& r) {
    test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
      co_await r.start();
      co_return true;
    }());
  }

  // Runs the loop until the recorder's status satisfies `done`, for at most `limit`.
  Json runUntil(CameraRecorder& r, const std::function<bool(const Json&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(100ms);
      test::runOn(io, r.lastWrite());
      if (Json j = r.toJson(); done(j)) return j;
    }
    return r.toJson();
  }

  void stop(CameraRecorder& r) {
    test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
      co_await r.stop();
      co_return true;
    }());
  }

  test::TempDir dir;
  fs::path program;
  boost::asio::io_context io;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path());
  SegmentIndex index{*db};
  FootageIo footage;
};

TEST_F(CameraRecorderStatus, AWarningWhileWritingIsNoLastErrorButTheFailureThatEndsItIs) {
  auto r = recorder();
  start(*r);
  // Two seconds of writing: the warning stands in the count of nothing, and the quiet time stays near zero.
  Json j = runUntil(
      *r, [](const Json&) { return false; }, 2000ms);
  EXPECT_EQ(j["state"], "recording") << j.dump();
  EXPECT_FALSE(j.contains("lastError")) << j.dump();
  ASSERT_TRUE(j.contains("quietSeconds")) << j.dump();
  EXPECT_LE(j["quietSeconds"].get<int>(), 1) << j.dump();

  fs::remove(dir.path() / "run");
  j = runUntil(
      *r, [](const Json& s) { return s["state"] != "recording"; }, 5000ms);
  EXPECT_EQ(j["state"], "degraded") << j.dump();
  EXPECT_EQ(j.value("lastError", ""), "[in#0/rtsp @ 0x5582] Error during demuxing: Connection reset by peer")
      << j.dump();
  stop(*r);
}

TEST_F(CameraRecorderStatus, QuietTimeOfANewRunCountsFromItsStartNotFromTheLastRunsFile) {
  // The last run's file, an hour old.
  fs::create_directories(dir.path() / "rec" / "cam");
  const fs::path old = dir.path() / "rec" / "cam" / "2020-01-01T00-00-00Z.mkv";
  std::ofstream(old) << "old";
  fs::last_write_time(old, fs::file_time_type::clock::now() - 1h);
  ::setenv("QUIET", "1", 1);
  auto r = recorder();
  start(*r);
  ::unsetenv("QUIET");
  const Json j = runUntil(
      *r, [](const Json&) { return false; }, 1000ms);
  EXPECT_EQ(j["state"], "recording") << j.dump();
  ASSERT_TRUE(j.contains("quietSeconds")) << j.dump();
  EXPECT_LE(j["quietSeconds"].get<int>(), 2) << j.dump();
  // Nor does the stall check take the old file for a silence of two minutes.
  EXPECT_FALSE(test::runOn(io, r->checkStall()));
  EXPECT_EQ(r->toJson()["state"], "recording");
  stop(*r);
}

TEST_F(CameraRecorderStatus, AStallIsKilledAndRestarted) {
  ::setenv("QUIET", "1", 1);
  auto r = recorder(1s);  // the rule as it is, on a shorter limit
  start(*r);
  ::unsetenv("QUIET");
  bool killed = false;
  for (int i = 0; i < 100 && !killed; ++i) {
    io.restart();
    io.run_for(100ms);
    killed = test::runOn(io, r->checkStall());
  }
  ASSERT_TRUE(killed);
  Json j = r->toJson();
  EXPECT_EQ(j["state"], "stalled") << j.dump();
  EXPECT_EQ(j.value("lastError", "").rfind("nothing written for ", 0), 0u) << j.dump();
  // Only a killed process exits, and only its exit brings the restart.
  j = runUntil(
      *r, [](const Json& s) { return s["state"] == "recording"; }, 20000ms);
  EXPECT_EQ(j["state"], "recording") << j.dump();
  EXPECT_GE(j["restarts"].get<int>(), 1) << j.dump();
  stop(*r);
}

TEST_F(CameraRecorderStatus, TimestampWarningsAreCounted) {
  ::setenv("TSWARN", "1", 1);
  auto r = recorder();
  start(*r);
  ::unsetenv("TSWARN");
  const Json j = runUntil(
      *r, [](const Json& s) { return s.value("timestampWarnings", 0) >= 3; }, 10000ms);
  EXPECT_EQ(j.value("timestampWarnings", 0), 3) << j.dump();
  stop(*r);
}

TEST_F(CameraRecorderStatus, AFolderThatCannotBeMadeWaitsForStorageAndIsTriedAgain) {
  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "a file where the recordings root should be";
  auto r = recorder(120s, blocker / "rec");
  start(*r);
  Json j = r->toJson();
  EXPECT_EQ(j["state"], "degraded") << j.dump();
  EXPECT_EQ(j.value("waitingForStorage", false), true) << j.dump();
  EXPECT_TRUE(j.contains("lastError")) << j.dump();
  fs::remove(blocker);
  j = runUntil(
      *r, [](const Json& s) { return s["state"] == "recording"; }, 20000ms);
  EXPECT_EQ(j["state"], "recording") << j.dump();
  EXPECT_FALSE(j.contains("waitingForStorage")) << j.dump();
  stop(*r);
}

}  // namespace
}  // namespace kep
