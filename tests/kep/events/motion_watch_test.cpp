// The motion watch loop on a clock of the test's own: parking after identical failures, the recorder's knock on a
// parked watch, asking a camera whose sign-in is held again by hand, and a camera's change that keeps its watch.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/event_log.h"
#include "events/motion_service.h"
#include "footage/segment_index.h"
#include "nv_core/logging.h"
#include "state/hub_database.h"
#include "tests/kep/run_on.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

// What the camera does with each subscription: fail after running for a while, or subscribe and pull until stopped.
struct Camera {
  bool answers = false;
  std::vector<std::string> failures = {"the camera reset the connection"};  // taken in turn
  seconds runsFor{0};
  int runs = 0;
};

class FakeSubscriber : public WatchSubscriber {
 public:
  FakeSubscriber(asio::io_context& io, Camera& camera, steady_clock::time_point& clock)
      : camera_(camera), clock_(clock), timer_(io, steady_clock::time_point::max()) {}

  asio::awaitable<void> run(std::function<void(MotionTransition)>) override {
    const int run = camera_.runs++;
    clock_ += camera_.runsFor;
    if (!camera_.answers) throw std::runtime_error(camera_.failures[run % camera_.failures.size()]);
    if (onSubscribed) onSubscribed();
    if (onFirstPull) onFirstPull();
    while (!stopped_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  asio::awaitable<void> stop() override {
    stopped_ = true;
    timer_.cancel();
    co_return;
  }

 private:
  Camera& camera_;
  steady_clock::time_point& clock_;
  asio::steady_timer timer_;
  bool stopped_ = false;
};

class MotionWatchTest : public ::testing::Test {
 protected:
  MotionWatchTest() {
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
    porch.ip = "10.0.0.5";
    porch.name = "Porch";
    porch.streams.push_back(nv::CameraStream{});
    porch.streams.back().url = "rtsp://admin:pw@10.0.0.5/main";
  }
  ~MotionWatchTest() override {
    stop();
    nv::setCoreLog({});
  }

  // Stops every watch and lets their loops end before the service goes.
  void stop() {
    if (!service) return;
    test::runOn(io, [this]() -> asio::awaitable<bool> {
      co_await service->stop();
      co_return true;
    }());
    io.restart();
    io.run_for(seconds(30));
    service.reset();
  }

  // The watches' clock moves on by each backoff at once; the hours-long sleep of a parked watch is waited for
  // real, so that it sleeps until knocked (every sleep is, with backoffSleeps).
  void start() {
    MotionServiceOptions options;
    options.now = [this] { return clock; };
    options.wait = [this](steady_clock::duration span) -> steady_clock::duration {
      if (span >= hours(1) || backoffSleeps) return hours(24 * 365);
      clock += span;
      return {};
    };
    service = std::make_unique<MotionService>(
        io.get_executor(), nullptr, [] { return std::string("/nonexistent"); }, nullptr, index, events, options);
    service->subscriberFactory = [this](SubscriberSpec) { return std::make_shared<FakeSubscriber>(io, camera, clock); };
    service->onWatchState = [this](const std::string&, WatchState s) { states.push_back(s); };
    service->holdsBack = [this](const nv::Camera&) { return held; };
    service->retry = [this](std::string) -> asio::awaitable<bool> { co_return retryAnswer; };
    sync(porch);
  }

  void sync(const nv::Camera& c) {
    test::runOn(io, [this, c]() -> asio::awaitable<bool> {
      std::vector<nv::Camera> cameras{c};
      co_await service->sync(std::move(cameras));
      co_return true;
    }());
  }

  // Runs the loop until the condition holds; false when it never does within a generous limit.
  bool runUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) {
      io.restart();
      io.run_for(milliseconds(10));
    }
    return condition();
  }

  std::string state() const {
    const auto list = service->toJson();
    return list.empty() ? "" : list.front()["state"].get<std::string>();
  }
  // Lets the loop run on for a while, for what must not happen.
  void settle() {
    io.restart();
    io.run_for(milliseconds(200));
  }
  long logged(std::string_view prefix) const {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  asio::io_context io;
  std::unique_ptr<HubDatabase> db = HubDatabase::openFile(":memory:");
  SegmentIndex index{*db};
  EventLog events{*db};
  nv::Camera porch;
  Camera camera;
  steady_clock::time_point clock{};
  bool held = false;
  bool retryAnswer = false;
  bool backoffSleeps = false;
  std::vector<WatchState> states;
  std::vector<std::string> lines;
  std::unique_ptr<MotionService> service;
};

TEST_F(MotionWatchTest, ParksOnlyAfterEightIdenticalFailuresSpanningTwelveMinutes) {
  struct Case {
    const char* what;
    std::vector<std::string> failures;
    seconds runsFor;
    int parksAt;  // the failure that parks the watch; 0: never within the run
    const char* parkLine;
  };
  // With the delay capped at 30 s the failures come at 0, 1, 3, 7, 15, 31, 61, 91 s, ... so the eighth (91 s) is too
  // early and the 29th (721 s) is the first at least 720 s after the first. Attempts that each take 200 s to fail
  // pass 720 s by the fifth failure, and the count still waits for the eighth.
  const std::vector<Case> cases = {
      {"quick identical failures",
       {"the camera reset the connection"},
       seconds(0),
       29,
       "NV-KEP-018: motion watch for Porch parked: 29 identical failures over 12 minutes. It will knock again in 6h, "
       "or the moment somebody asks it to."},
      {"slow identical failures",
       {"the camera reset the connection"},
       seconds(200),
       8,
       "NV-KEP-018: motion watch for Porch parked: 8 identical failures over 24 minutes. It will knock again in 6h, "
       "or the moment somebody asks it to."},
      {"alternating failures", {"the camera reset the connection", "the camera sent no answer"}, seconds(0), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    camera = Camera{};
    camera.failures = c.failures;
    camera.runsFor = c.runsFor;
    lines.clear();
    states.clear();
    start();
    const int enough = c.parksAt ? c.parksAt + 20 : 80;
    ASSERT_TRUE(runUntil([&] { return state() == "parked" || camera.runs >= enough; }));
    if (c.parksAt == 0) {
      EXPECT_NE(state(), "parked");
      EXPECT_EQ(logged("NV-KEP-018"), 0);
      stop();
      continue;
    }
    // Parked at that failure and no sooner; it sleeps now, making no attempt.
    EXPECT_EQ(std::count(states.begin(), states.end(), WatchState::parked), 1);
    EXPECT_EQ(camera.runs, c.parksAt);
    EXPECT_EQ(logged("motion watch for Porch failed ("), c.parksAt);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.parkLine), 1) << lines.back();
    settle();
    EXPECT_EQ(camera.runs, c.parksAt);
    stop();
  }
}

TEST_F(MotionWatchTest, TheRecordersKnockWakesAParkedWatchOnlyAndItsAttemptDecides) {
  start();
  ASSERT_TRUE(runUntil([&] { return state() == "parked"; }));
  const std::string knocks = "parked motion watch for Porch knocks now: its recorder says the camera is back";

  // Still refused: one attempt, parked again for another knock interval.
  int runs = camera.runs;
  ASSERT_TRUE(service->knockParked("10.0.0.5"));
  ASSERT_TRUE(runUntil([&] { return logged("parked motion watch for Porch knocked and was refused") == 1; }));
  EXPECT_EQ(camera.runs, runs + 1);
  EXPECT_EQ(state(), "parked");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "parked motion watch for Porch knocked and was refused (the camera reset the connection); "
                       "knocking again in 6h"),
            1);

  // Back: the knocked attempt subscribes and the watch watches; a knock on a watch that is not parked does nothing.
  camera.answers = true;
  runs = camera.runs;
  ASSERT_TRUE(service->knockParked("10.0.0.5"));
  ASSERT_TRUE(runUntil([&] { return state() == "watching"; }));
  EXPECT_EQ(camera.runs, runs + 1);
  EXPECT_EQ(service->toJson().front().contains("lastError"), false);
  const auto logCount = lines.size();
  EXPECT_FALSE(service->knockParked("10.0.0.5"));
  EXPECT_FALSE(service->knockParked("10.0.0.9"));
  EXPECT_EQ(lines.size(), logCount);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), knocks), 2);

  // A watch asleep in its backoff after a failure is not parked: a knock leaves it to its own time.
  stop();
  camera = Camera{};
  backoffSleeps = true;
  start();
  ASSERT_TRUE(runUntil([&] { return state() == "degraded"; }));
  settle();
  EXPECT_FALSE(service->knockParked("10.0.0.5"));
  settle();
  EXPECT_EQ(camera.runs, 1);
}

TEST_F(MotionWatchTest, AskingAHeldCameraAgainByHand) {
  struct Case {
    const char* what;
    bool retryAnswer;  // the sign-in watch had held the camera and has just asked it again
    bool heldAfter;
    const char* state;
    int runs;  // subscriptions tried after the ask
  };
  const std::vector<Case> cases = {
      {"the sign-in watch let it go", true, false, "degraded", 0},
      {"the sign-in watch still holds it", true, true, "signInRefused", 0},
      {"nothing held by the sign-in watch: the watch starts again", false, false, "watching", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    camera = Camera{};
    camera.answers = true;
    held = true;
    start();
    ASSERT_TRUE(runUntil([&] { return state() == "signInRefused"; }));
    held = c.heldAfter;
    retryAnswer = c.retryAnswer;
    lines.clear();
    EXPECT_TRUE(test::runOn(io, service->askAgain("10.0.0.5")));
    EXPECT_EQ(lines.front(), "motion watch for Porch asked again by hand (was signInRefused)");
    ASSERT_TRUE(runUntil([&] { return state() == c.state && camera.runs == c.runs; }));
    settle();
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(camera.runs, c.runs);
    stop();
  }
}

TEST_F(MotionWatchTest, ANameOnlyChangeKeepsTheRunningWatchAndAnotherPortRestartsIt) {
  camera.answers = true;
  start();
  ASSERT_TRUE(runUntil([&] { return state() == "watching" && camera.runs == 1; }));
  nv::Camera renamed = porch;
  renamed.name = "Back door";
  sync(renamed);
  settle();
  EXPECT_EQ(camera.runs, 1);
  EXPECT_EQ(state(), "watching");

  nv::Camera moved = renamed;
  moved.onvifPort = 8080;
  sync(moved);
  ASSERT_TRUE(runUntil([&] { return state() == "watching" && camera.runs == 2; }));
}

}  // namespace
}  // namespace kep
