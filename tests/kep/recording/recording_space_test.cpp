/*
 * Runs one recorder against a full disk, played by a script that fails on every start, and follows
 * the refusal to where it is reported. The script's error line reaches the recorder, which
 * remembers it and logs it; updateCameraDownGaps then turns that state into an open gap in the
 * database. The refusal must be told apart from a camera that is down, and repeated runs and
 * sweeps must not repeat the gap or the log lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "footage/gap_log.h"
#include "footage/segment_index.h"
#include "media/go2rtc_supervisor.h"
#include "nv_core/logging.h"
#include "recording/recording_service.h"
#include "state/hub_database.h"
#include "state/state_test_support.h"
#include "tests/kep/run_on.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in ffmpeg on a disk with no room left: the segment muxer announces its file, cannot open it, and the
// process ends, as ffmpeg does.
constexpr const char* kFullDiskFfmpeg = R"(#!/bin/sh
for out; do :; done
file="$(dirname "$out")/$(date -u +%Y-%m-%dT%H-%M-%SZ).mkv"
echo "[segment @ 0x5581] [verbose] segment:'$file' starts with packet stream:0 pts:0 pts_time:0" >&2
echo "[segment @ 0x5581] [error] Failed to open segment '$file'" >&2
echo "[out#0/segment @ 0x5582] [error] Error writing header: No space left on device" >&2
exit 1
)";

TEST(RecordingSpace, ARecorderTheDiskRefusesForSpaceIsOutOfSpaceNotACameraDownAndIsSaidOnce) {
  test::TempDir dir;
  const fs::path program = dir.path() / "ffmpeg";
  std::ofstream(program) << kFullDiskFfmpeg;
  ::chmod(program.c_str(), 0755);
  std::vector<std::string> lines;
  nv::setCoreLog([&](std::string_view line) { lines.emplace_back(line); });

  boost::asio::io_context io;
  auto db = HubDatabase::open(dir.path());
  SegmentIndex index{*db};
  GapLog gaps{*db};
  RecordingServiceOptions o;
  o.allowBootDevice = true;
  o.root = (dir.path() / "rec").string();
  o.program = program.string();
  o.engineWait = 0ms;
  // An engine that runs and never answers: the recorder reads its restream, which the stand-in ffmpeg ignores.
  const fs::path engineProgram = dir.path() / "engine";
  std::ofstream(engineProgram) << "#!/bin/sh\nexec sleep 60\n";
  ::chmod(engineProgram.c_str(), 0755);
  Go2rtcSupervisorOptions eo;
  eo.executable = engineProgram.string();
  eo.configPath = dir.path() / "go2rtc.yaml";
  Go2rtcSupervisor engine(io.get_executor(), eo);
  test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
    co_await engine.start();
    co_return true;
  }());
  RecordingService service(io.get_executor(), o, index, RetentionSettings{});
  // The gap log, the engine and the callback are all set before apply(), which starts the
  // recorder.
  service.gapLog = &gaps;
  service.mediaEngine = &engine;
  int downCalls = 0;
  service.onCameraDown = [&](const std::string&) { ++downCalls; };

  nv::Camera camera;
  camera.cameraId = nv::CameraId{"cam", nv::CameraIdSource::mac};
  camera.ip = "127.0.0.1";
  camera.name = "Cam";
  nv::CameraStream stream;
  stream.name = "Main";
  stream.url = "rtsp://127.0.0.1:1/cam";
  stream.role = nv::StreamRole::main;
  camera.streams.push_back(stream);
  std::vector<nv::Camera> cameras{camera};
  std::set<std::string> enabled{"cam"}, none;
  test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
    co_await service.apply(cameras, none, none, enabled);
    co_return true;
  }());
  ASSERT_EQ(service.recorders().size(), 1u) << testing::PrintToString(lines);
  // The same recorder object is looked at after both failed runs, so a restart replaces its
  // process and not the object.
  auto recorder = service.recorders().front();

  // Two runs refused (the second after the backoff's first second), each ended and waiting for its restart.
  const auto refusedLines = [&] {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("No space left on device") != std::string::npos; });
  };
  // The wait counts exits, not refusals: the refusal is logged once however many runs fail, so
  // waiting for a second such line would last until the deadline.
  const auto exits = [&] {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("recorder for cam exited with 1"); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (exits() < 2 && std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // running a handler; restart() clears that.
    io.restart();
    io.run_for(100ms);
  }
  // Slices of 100 ms are far shorter than the second's wait before a restart, so the loop sees the
  // count at 2 before a third run can end.
  ASSERT_EQ(exits(), 2);
  // Still true with no process running, so a sweep between two runs sees the refusal too.
  EXPECT_TRUE(recorder->refusedForSpace());
  // The script wrote this error in both runs; only the first reached the log.
  EXPECT_EQ(refusedLines(), 1);

  // The second sweep meets the gap opened by the first and must neither open another nor log
  // again.
  for (int sweep = 0; sweep < 2; ++sweep) {
    test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
      co_await service.updateCameraDownGaps();
      co_return true;
    }());
  }
  // Compares the whole list, so a duplicate gap or an additional one of another kind would fail
  // here.
  EXPECT_EQ(gaps.openGaps(), (std::vector<OpenGap>{{"cam", "outOfSpace"}}));
  EXPECT_EQ(downCalls, 0);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "cam is not recording: the disk refuses its footage for lack of space"),
      1);
  // The file the refused run announced and never made is not asked for.
  for (const auto& l : lines) EXPECT_EQ(l.find("no longer there"), std::string::npos) << l;

  test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
    co_await service.stopAll();
    co_await engine.stop();
    co_return true;
  }());
  // Taken away after the stops, which may still log, and before `lines` is destroyed.
  nv::setCoreLog({});
}

}  // namespace
}  // namespace kep
