#include "cameras/sign_in_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "nv_core/logging.h"
#include "state/hub_database.h"
#include "state/hub_settings.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

nv::Camera cameraWith(const std::string& password) {
  nv::Camera c;
  c.cameraId = nv::CameraId{"uuid:cam-1", nv::CameraIdSource::endpointReference};
  c.ip = "127.0.0.9";
  c.name = "Porch";
  nv::CameraStream s;
  s.name = "Main";
  s.url = "rtsp://viewer:" + password + "@127.0.0.9:554/main";
  s.role = nv::StreamRole::main;
  c.streams = {s};
  return c;
}

class SignInWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("nv-signin-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = HubDatabase::open(dir);
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    nv::setCoreLog({});
    db.reset();
    std::filesystem::remove_all(dir);
  }

  std::unique_ptr<SignInWatch> makeWatch() {
    auto w = std::make_unique<SignInWatch>(
        io,
        [this](std::string, std::chrono::milliseconds) -> asio::awaitable<nv::RtspProbeVerdict> {
          ++probes;
          co_return verdict;
        },
        [this] { return now + wallStep; },
        [this] { return std::chrono::steady_clock::time_point(now.time_since_epoch()); });
    w->store = std::make_unique<HubSettingsSignInHolds>(*db);
    w->onChange = [this]() -> asio::awaitable<void> {
      ++changes;
      co_return;
    };
    // The waits are recorded, not run: a test lets the time pass and fires the one still armed.
    w->armTimer = [this](std::chrono::steady_clock::duration wait, std::function<void()> fire) {
      auto armed =
          std::make_shared<Armed>(Armed{std::chrono::duration_cast<std::chrono::seconds>(wait), std::move(fire)});
      timers.push_back(armed);
      return SignInWatch::Cancel([armed] { armed->cancelled = true; });
    };
    return w;
  }

  struct Armed {
    std::chrono::seconds wait;
    std::function<void()> fire;
    bool cancelled = false;
  };

  // The wait armed last, which must be the only live one.
  std::shared_ptr<Armed> armedNow() const {
    std::shared_ptr<Armed> live;
    for (const auto& t : timers)
      if (!t->cancelled) {
        EXPECT_FALSE(live) << "two re-checks armed at once";
        live = t;
      }
    return live;
  }

  // Lets the armed wait pass on both clocks and runs the re-check it starts.
  void passArmedWait() {
    auto armed = armedNow();
    ASSERT_TRUE(armed);
    armed->cancelled = true;
    now += armed->wait;
    armed->fire();
    io.restart();
    io.poll();
  }

  void run(asio::awaitable<void> a) {
    asio::co_spawn(io, std::move(a), asio::detached);
    io.restart();
    io.poll();
  }

  bool logged(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path dir;
  std::unique_ptr<HubDatabase> db;
  asio::io_context io;
  std::vector<std::string> lines;
  nv::RtspProbeVerdict verdict = nv::RtspProbeVerdict::ambiguous;
  int probes = 0;
  int changes = 0;
  // Whole seconds, so that times read back from their saved text compare equal.
  nv::UtcTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // A step of the wall clock alone (the monotonic clock follows `now` only).
  std::chrono::seconds wallStep{0};
  std::vector<std::shared_ptr<Armed>> timers;
};

TEST_F(SignInWatchTest, AConfirmedRefusalHoldsTheCameraAndStoresOnlyADigest) {
  auto watch = makeWatch();
  const auto cam = cameraWith("s3cret-pw");
  run(watch->suspect(cam, "its recording stopped"));
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(watch->holdsBack(cam));
  EXPECT_EQ(changes, 1);  // posted to the loop, run by the poll
  auto saved = readHubSetting(*db, "signIn.holds");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(saved->find("rtsp://"), std::string::npos);
  auto j = nlohmann::json::parse(*saved);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["cameraId"], "uuid:cam-1");
  EXPECT_EQ(j[0]["reach"], sha256Hex(signInFingerprint(cam)));
  EXPECT_EQ(j[0]["reach"].get<std::string>().size(), 64u);
  EXPECT_EQ(j[0]["knocks"], 0);
  EXPECT_FALSE(j[0].contains("relearn"));
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
}

TEST_F(SignInWatchTest, ReportsWithin600SecondsOfTheLastConfirmationAreDropped) {
  auto watch = makeWatch();
  verdict = nv::RtspProbeVerdict::absent;  // no verdict: no hold
  const auto cam = cameraWith("pw");
  run(watch->suspect(cam, "a"));
  now += 599s;
  run(watch->suspect(cam, "b"));
  EXPECT_EQ(probes, 1);
  now += 1s;
  run(watch->suspect(cam, "c"));
  EXPECT_EQ(probes, 2);
  EXPECT_FALSE(watch->holdsBack(cam));
  EXPECT_FALSE(readHubSetting(*db, "signIn.holds"));
}

TEST_F(SignInWatchTest, TheSpacingOfReportsIgnoresStepsOfTheWallClock) {
  auto watch = makeWatch();
  verdict = nv::RtspProbeVerdict::absent;
  const auto cam = cameraWith("pw");
  run(watch->suspect(cam, "a"));
  wallStep = 2h;  // set forward: still within the spacing
  run(watch->suspect(cam, "b"));
  EXPECT_EQ(probes, 1);
  wallStep = -1h;  // set back: the spacing still ends 600 s after the first ask
  now += 600s;
  run(watch->suspect(cam, "c"));
  EXPECT_EQ(probes, 2);
}

TEST_F(SignInWatchTest, ANewPasswordEndsTheHoldAndDeletesTheKey) {
  auto watch = makeWatch();
  run(watch->suspect(cameraWith("old"), "x"));
  ASSERT_TRUE(watch->holdsBack(cameraWith("old")));
  EXPECT_FALSE(watch->holdsBack(cameraWith("new")));
  EXPECT_FALSE(watch->holdsBack(cameraWith("old")));
  EXPECT_FALSE(readHubSetting(*db, "signIn.holds"));
  io.restart();
  io.poll();
  EXPECT_EQ(changes, 2);
}

TEST_F(SignInWatchTest, HoldsComeBackAfterARestartOnlyForTheSameReach) {
  {
    auto watch = makeWatch();
    run(watch->suspect(cameraWith("pw"), "x"));
    watch->stop();
  }
  ASSERT_TRUE(readHubSetting(*db, "signIn.holds"));  // a stop keeps them
  auto again = makeWatch();
  again->restore({cameraWith("pw")});
  EXPECT_TRUE(again->holdsBack(cameraWith("pw")));
  EXPECT_TRUE(logged("sign-in for Porch was refused before the restart: still held back, asking again in 15 min"));

  auto changed = makeWatch();
  changed->restore({cameraWith("other")});
  EXPECT_FALSE(changed->holdsBack(cameraWith("other")));
  EXPECT_TRUE(logged("sign-in for Porch changed while the hub was off; trying it again on every path"));
  EXPECT_FALSE(readHubSetting(*db, "signIn.holds"));
}

TEST_F(SignInWatchTest, AnUnreadableSavedListRestoresNothing) {
  writeHubSetting(*db, "signIn.holds", R"([{"cameraId":"uuid:cam-1","reach":5,"since":"x","nextCheck":"y"}])");
  auto watch = makeWatch();
  watch->restore({cameraWith("pw")});
  EXPECT_TRUE(watch->heldKeys().empty());
  EXPECT_TRUE(logged("sign-in holds from before the restart were unreadable: "));
}

TEST_F(SignInWatchTest, ARecheckThatStillFindsARefusalAdvancesTheSchedule) {
  auto watch = makeWatch();
  const auto cam = cameraWith("pw");
  run(watch->suspect(cam, "x"));
  run([&]() -> asio::awaitable<void> { co_await watch->retry(cam.id()); }());
  EXPECT_TRUE(logged("sign-in for Porch still refused; asking again in 15 min"));  // by hand: no advance
  verdict = nv::RtspProbeVerdict::confirmed;
  run([&]() -> asio::awaitable<void> { co_await watch->retry(cam.id()); }());
  EXPECT_FALSE(watch->holdsBack(cam));
  EXPECT_TRUE(logged("sign-in for Porch accepted again; signing in on every path"));
}

TEST_F(SignInWatchTest, ScheduledRechecksComeAfter15Then30ThenEvery60Minutes) {
  auto watch = makeWatch();
  const auto cam = cameraWith("pw");
  const auto began = now;
  run(watch->suspect(cam, "x"));
  ASSERT_TRUE(armedNow());
  EXPECT_EQ(armedNow()->wait, 900s);
  // Refused, silent, refused, refused: each scheduled re-check that finds no acceptance moves the schedule on.
  const std::pair<nv::RtspProbeVerdict, std::string> rechecks[] = {
      {nv::RtspProbeVerdict::ambiguous, "still refused; asking again in 30 min"},
      {nv::RtspProbeVerdict::absent, "still not answering; asking again in 60 min"},
      {nv::RtspProbeVerdict::ambiguous, "still refused; asking again in 60 min"},
      {nv::RtspProbeVerdict::ambiguous, "still refused; asking again in 60 min"},
  };
  const std::chrono::seconds waits[] = {1800s, 3600s, 3600s, 3600s};
  int knocks = 0;
  for (std::size_t i = 0; i < std::size(rechecks); ++i) {
    verdict = rechecks[i].first;
    lines.clear();
    passArmedWait();
    ++knocks;
    EXPECT_TRUE(logged("sign-in for Porch " + rechecks[i].second)) << i;
    ASSERT_TRUE(armedNow()) << i;
    EXPECT_EQ(armedNow()->wait, waits[i]) << i;
    auto saved = nlohmann::json::parse(readHubSetting(*db, "signIn.holds").value_or("[]"));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["knocks"], knocks);
    EXPECT_EQ(saved[0]["since"], nv::formatIsoUtc(began));
    EXPECT_EQ(saved[0]["nextCheck"], nv::formatIsoUtc(now + waits[i]));
  }
  EXPECT_EQ(probes, 1 + static_cast<int>(std::size(rechecks)));
  EXPECT_TRUE(watch->holdsBack(cam));

  // The scheduled re-check that finds the camera accepting ends the hold and arms nothing more.
  verdict = nv::RtspProbeVerdict::confirmed;
  passArmedWait();
  EXPECT_FALSE(watch->holdsBack(cam));
  EXPECT_FALSE(armedNow());
  EXPECT_FALSE(readHubSetting(*db, "signIn.holds"));
}

TEST_F(SignInWatchTest, ARestoredRecheckIsClampedBetweenOneMinuteAndOneHour) {
  const auto cam = cameraWith("pw");
  const std::string reach = sha256Hex(signInFingerprint(cam));
  const std::pair<std::chrono::seconds, std::chrono::seconds> cases[] = {
      {-3h, 60s}, {0s, 60s}, {30s, 60s}, {20min, 1200s}, {3600s, 3600s}, {5h, 3600s},
  };
  for (const auto& [nextIn, expected] : cases) {
    timers.clear();
    const nlohmann::json saved = nlohmann::json::array({{{"cameraId", cam.id()},
                                                         {"reach", reach},
                                                         {"since", nv::formatIsoUtc(now - 2h)},
                                                         {"nextCheck", nv::formatIsoUtc(now + nextIn)},
                                                         {"knocks", 3}}});
    writeHubSetting(*db, "signIn.holds", saved.dump());
    auto watch = makeWatch();
    watch->restore({cam});
    ASSERT_TRUE(watch->holdsBack(cam)) << nextIn.count();
    ASSERT_TRUE(armedNow());
    EXPECT_EQ(armedNow()->wait, expected) << nextIn.count();
    auto kept = nlohmann::json::parse(*readHubSetting(*db, "signIn.holds"));
    EXPECT_EQ(kept[0]["nextCheck"], nv::formatIsoUtc(now + expected)) << nextIn.count();
    EXPECT_EQ(kept[0]["knocks"], 3);
    // The restored hold keeps its place in the schedule: still refused, it waits the full hour.
    passArmedWait();
    EXPECT_EQ(armedNow()->wait, 3600s) << nextIn.count();
    watch->stop();
  }
}

}  // namespace
}  // namespace kep
