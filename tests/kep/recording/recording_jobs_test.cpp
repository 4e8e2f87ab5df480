// Recorders per lens: a camera with two lenses gets one recorder each, and a change that moves one lens's source
// restarts that recorder alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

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

// The name is part of the URL, so streams with different names have different sources, which is
// what a moved source is recognised by.
nv::CameraStream stream(std::string name, std::string token) {
  nv::CameraStream s;
  s.name = name;
  s.url = "rtsp://127.0.0.1:1/" + name;
  s.sourceToken = std::move(token);
  return s;
}

TEST(RecordingJobs, TwoLensesTwoRecordersAndAMovedSourceRestartsOnlyItsOwn) {
  test::TempDir dir;
  // ffmpeg waiting on a restream that never answers: it runs until told to stop.
  const fs::path program = dir.path() / "ffmpeg";
  // With exec the sleep takes over the shell's process, so the pid the recorder knows is that of
  // the sleep itself and a signal to it leaves no child behind.
  std::ofstream(program) << "#!/bin/sh\nexec sleep 600\n";
  ::chmod(program.c_str(), 0755);
  const fs::path engineProgram = dir.path() / "engine";
  std::ofstream(engineProgram) << "#!/bin/sh\nexec sleep 600\n";
  ::chmod(engineProgram.c_str(), 0755);
  std::vector<std::string> lines;
  nv::setCoreLog([&](std::string_view line) { lines.emplace_back(line); });

  boost::asio::io_context io;
  auto db = HubDatabase::open(dir.path());
  SegmentIndex index{*db};
  RecordingServiceOptions o;
  o.allowBootDevice = true;
  o.root = (dir.path() / "rec").string();
  o.program = program.string();
  o.engineWait = 0ms;
  Go2rtcSupervisorOptions eo;
  eo.executable = engineProgram.string();
  eo.configPath = dir.path() / "go2rtc.yaml";
  Go2rtcSupervisor engine(io.get_executor(), eo);
  test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
    co_await engine.start();
    co_return true;
  }());
  RecordingService service(io.get_executor(), o, index, RetentionSettings{});
  // A plain pointer: the engine is declared before the service, so it is destroyed after it.
  service.mediaEngine = &engine;

  nv::Camera camera;
  camera.cameraId = nv::CameraId{"cam", nv::CameraIdSource::mac};
  camera.ip = "127.0.0.1";
  camera.name = "Cam";
  // Each lens records its last stream: lens t1 its second, lens t2 its only one.
  camera.streams = {stream("wide-main", "t1"), stream("wide-sub", "t1"), stream("tele-main", "t2")};
  const std::set<std::string> enabled{"cam"}, none;
  // Each call hands the service a fresh copy of `camera` as it then stands, so an edit between two
  // calls is the whole difference the service sees.
  const auto apply = [&] {
    test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
      std::vector<nv::Camera> cameras{camera};
      co_await service.apply(std::move(cameras), none, none, enabled);
      co_return true;
    }());
  };
  // Returns a shared pointer by value, so `wide` and `tele` keep their recorders alive even after
  // the service lets one go. A new recorder can then never sit at the old one's address, and
  // comparing pointers is conclusive.
  const auto byLens = [&](const std::string& lens) {
    for (const auto& r : service.recorders())
      if (r->lens() == lens) return r;
    return std::shared_ptr<CameraRecorder>();
  };

  apply();
  ASSERT_EQ(service.recorders().size(), 2u) << testing::PrintToString(lines);
  const auto wide = byLens("t1"), tele = byLens("t2");
  ASSERT_TRUE(wide && tele);
  ASSERT_TRUE(wide->pid() && tele->pid());
  EXPECT_NE(wide->inputUrl(), tele->inputUrl());
  // Kept as a number, because the same recorder object could have restarted its process; the
  // object and its pid must both be unchanged.
  const int widePid = *wide->pid();
  const std::string teleSource = tele->inputUrl();

  // A second stream on the tele lens becomes the one it records.
  camera.streams.push_back(stream("tele-sub", "t2"));
  apply();
  ASSERT_EQ(service.recorders().size(), 2u);
  EXPECT_EQ(byLens("t1"), wide);
  EXPECT_EQ(wide->pid(), widePid);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(widePid, 0), 0);
  const auto moved = byLens("t2");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved, tele);
  // The last stream of lens t2 is now tele-sub instead of tele-main, so its recorder has to read
  // another address.
  EXPECT_NE(moved->inputUrl(), teleSource);
  EXPECT_TRUE(moved->pid());
  // The line names the camera and not the lens, so it is the count of one that shows the wide lens
  // was left out.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "recording source for cam moved; restarting that recorder"), 1);

  // The recorders read from the engine, so they stop first; both stops also end sleeps that would
  // otherwise last ten minutes.
  test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
    co_await service.stopAll();
    co_await engine.stop();
    co_return true;
  }());
  // The sink refers to the local `lines`, so it is taken away before that vector goes, but after
  // the stops that may still log.
  nv::setCoreLog({});
}

}  // namespace
}  // namespace kep
