#include "cameras/clock_keeper.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../run_on.h"
#include "nv_core/logging.h"
#include "nv_core/net/url_credentials.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nv::CameraClock;

const nv::UtcTime kNow = nv::UtcTime(std::chrono::seconds(1'700'000'000));

nv::Camera camera(const std::string& key, const std::string& password = "pw-1") {
  nv::Camera c;
  c.cameraId = nv::CameraId{key, nv::CameraIdSource::mac};
  c.ip = "127.0.0.9";
  c.name = "cam " + key;
  nv::CameraStream s;
  s.name = "Main";
  s.url = "rtsp://viewer:" + password + "@127.0.0.9:554/main";
  c.streams = {s};
  return c;
}

class ClockKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { nv::setCoreLog({}); }

  void store(const nv::Camera& c) { cameras[c.id()] = c; }

  std::unique_ptr<ClockKeeper> keeper() {
    ClockKeeperDeps d;
    d.list = [this] {
      std::vector<nv::Camera> out;
      for (const auto& [_, c] : cameras) out.push_back(c);
      return out;
    };
    d.byId = [this](const std::string& id) -> std::optional<nv::Camera> {
      auto it = cameras.find(id);
      if (it == cameras.end()) return std::nullopt;
      return it->second;
    };
    d.save = [this](const nv::Camera& c) {
      ++saves;
      cameras[c.id()] = c;
    };
    d.hubZone = []() -> asio::awaitable<nv::PosixTimeZone> {
      co_return nv::PosixTimeZone{"<+01>-1<+02>,M3.5.0,M10.5.0/3", true, false, std::nullopt};
    };
    d.holdsBack = [this](const nv::Camera& c) { return held.contains(c.id()); };
    d.changed = [this] { ++changes; };
    d.now = [] { return kNow; };
    d.runner = [this](nv::Camera c, nv::ClockAction action,
                      std::optional<nv::PosixTimeZone> zone) -> asio::awaitable<CameraClock> {
      asked.push_back(c.id() + ":" + std::string(nv::wireName(action)) + (zone ? ":zone" : ""));
      if (delay > 0ms) {
        asio::steady_timer t(io, delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (fail)
        throw std::runtime_error("it said the password " + nv::splitUserInfo(c.streams[0].url).second + " is wrong");
      co_return reading;
    };
    return std::make_unique<ClockKeeper>(io.get_executor(), std::move(d));
  }

  bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  asio::io_context io;
  std::map<std::string, nv::Camera> cameras;
  std::set<std::string> held;
  std::vector<std::string> lines;
  std::vector<std::string> asked;
  int saves = 0;
  int changes = 0;
  std::chrono::milliseconds delay{0};
  bool fail = false;
  CameraClock reading = CameraClock::measured(kNow, 2s);
};

TEST_F(ClockKeeperTest, APassWithoutCamerasStartsNoWorkerAndFinishesAtOnce) {
  auto k = keeper();
  auto run = test::runOn(io, k->pass());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->cameraIds.size(), 0u);
  EXPECT_TRUE(run->finishedAt);
  EXPECT_TRUE(logged("[clock] pass over 0 camera(s), 3 at a time, each keeping its own time zone"));
  EXPECT_TRUE(logged("[clock] pass finished: 0 of 0 camera(s)"));
  EXPECT_EQ(changes, 0);
}

TEST_F(ClockKeeperTest, ASyncAskedDuringAPassIsQueuedJoinedAndRunsAfterItWithItsOwnId) {
  store(camera("a"));
  store(camera("b"));
  delay = 30ms;
  auto k = keeper();
  ClockRunPtr passRun;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { passRun = co_await k->pass(); }, asio::detached);
  auto [joined, sync] = test::runOn(io, [&]() -> asio::awaitable<std::pair<bool, ClockRunPtr>> {
    // Let the pass begin first.
    asio::steady_timer t(io, 5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await k->requestSync();
  }());
  EXPECT_FALSE(joined);
  EXPECT_EQ(sync->id, 2);
  EXPECT_TRUE(logged("[clock] sync of 2 camera(s) queued behind the automatic pass"));
  EXPECT_TRUE(k->status()["running"].get<bool>());

  auto [again, same] = test::runOn(io, k->requestSync());
  EXPECT_TRUE(again);
  EXPECT_EQ(same, sync);
  // A pass asked while the sync waits joins the sync.
  auto waited = test::runOn(io, k->pass());
  EXPECT_EQ(waited, sync);
  ASSERT_TRUE(passRun && passRun->finishedAt && sync->finishedAt);
  EXPECT_EQ(passRun->id, 1);
  EXPECT_EQ(asked, (std::vector<std::string>{"a:correct", "b:correct", "a:sync:zone", "b:sync:zone"}));
  EXPECT_FALSE(k->status()["running"].get<bool>());
  EXPECT_EQ(k->status()["run"]["id"], 2);
  EXPECT_EQ(k->status()["run"]["zone"], "<+01>-1<+02>,M3.5.0,M10.5.0/3");
}

TEST_F(ClockKeeperTest, AHeldCameraIsNeitherAskedNorStoredButCountsAsDone) {
  store(camera("a"));
  store(camera("b"));
  held.insert("b");
  auto k = keeper();
  auto run = test::runOn(io, k->pass());
  EXPECT_EQ(asked, std::vector<std::string>{"a:correct"});
  EXPECT_EQ(run->done.size(), 2u);
  EXPECT_FALSE(cameras["b"].capabilities);
  EXPECT_TRUE(logged("[clock] cam b: not asked, it refuses the sign-in the Hub holds"));
}

TEST_F(ClockKeeperTest, AnEqualReadingIsStoredAgainWithoutAChangeAndACorrectionIsKept) {
  store(camera("a"));
  auto k = keeper();
  nv::ClockFix fix;
  fix.result = nv::ClockFixResult::corrected;
  fix.at = kNow;
  fix.before = -600s;
  reading = CameraClock::measured(kNow, 1s).withFix(fix);
  test::runOn(io, k->pass());
  EXPECT_EQ(changes, 1);
  // A camera without capabilities gets the unknown placeholder around its clock.
  const auto& caps = *cameras["a"].capabilities;
  EXPECT_EQ(caps.probeVersion, 6);
  EXPECT_EQ(caps.ptz.state, nv::CapabilityState::unknown);

  reading = CameraClock::measured(kNow, 2s);  // no fix of its own
  const int savesBefore = saves;
  test::runOn(io, k->pass());
  EXPECT_EQ(saves, savesBefore + 1);
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(cameras["a"].capabilities->clock->fix);
  EXPECT_EQ(cameras["a"].capabilities->clock->fix->result, nv::ClockFixResult::corrected);
}

TEST_F(ClockKeeperTest, AFailedRunnerStoresAnUnreachableReadingWithoutThePassword) {
  store(camera("a", "s3cret"));
  fail = true;
  auto k = keeper();
  auto clock = test::runOn(io, k->correctCamera(cameras["a"]));
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->state, nv::CameraClockState::unknown);
  EXPECT_EQ(clock->reason, nv::CameraClockUnknown::unreachable);
  EXPECT_EQ(changes, 1);
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  EXPECT_EQ(cameras["a"].capabilities->clock->detail->find("s3cret"), std::string::npos);
}

TEST_F(ClockKeeperTest, AStopDuringARunAsksNoFurtherCameraAndStoresNothing) {
  for (auto key : {"a", "b", "c", "d", "e"}) store(camera(key));
  delay = 20ms;
  auto k = keeper();
  auto run = test::runOn(io, [&]() -> asio::awaitable<ClockRunPtr> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(io, 5ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          k->stop();
        },
        asio::detached);
    co_return co_await k->pass();
  }());
  ASSERT_TRUE(run && run->finishedAt);
  EXPECT_EQ(asked.size(), 3u);  // the three workers' first cameras
  EXPECT_EQ(saves, 0);
  EXPECT_FALSE(test::runOn(io, k->pass()));
  EXPECT_FALSE(test::runOn(io, k->correctCamera(cameras["a"])));
}

TEST_F(ClockKeeperTest, StatusShowsPendingCamerasWhileARunIsInProgress) {
  store(camera("a"));
  store(camera("b"));
  delay = 30ms;
  auto k = keeper();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await k->pass(); }, asio::detached);
  auto during = test::runOn(io, [&]() -> asio::awaitable<nlohmann::ordered_json> {
    asio::steady_timer t(io, 5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return k->status();
  }());
  EXPECT_TRUE(during["running"].get<bool>());
  EXPECT_TRUE(during["run"]["running"].get<bool>());
  EXPECT_FALSE(during["run"].contains("finishedAt"));
  EXPECT_TRUE(during["cameras"][0]["pending"].get<bool>());
  test::runOn(io, k->pass());
  auto after = k->status();
  EXPECT_FALSE(after["cameras"][0]["pending"].get<bool>());
  EXPECT_EQ(after["cameras"][0]["clock"]["state"], "inStep");
}

}  // namespace
}  // namespace kep
