#include "cameras/capability_backfill.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../run_on.h"
#include "nv_core/logging.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nv::Capability;
using nv::CapabilityState;

const nv::UtcTime kNow = nv::UtcTime(std::chrono::seconds(1'700'000'000));

nv::Camera camera(const std::string& key, std::vector<std::string> urls) {
  nv::Camera c;
  c.cameraId = nv::CameraId{key, nv::CameraIdSource::mac};
  c.ip = "127.0.0.7";
  c.name = "cam " + key;
  for (auto& u : urls) {
    nv::CameraStream s;
    s.name = "Main";
    s.url = u;
    c.streams.push_back(s);
  }
  return c;
}

nv::CameraCapabilities caps(int version, CapabilityState ptz, CapabilityState imaging, CapabilityState h265) {
  nv::CameraCapabilities c;
  c.probeVersion = version;
  c.ptz.state = ptz;
  c.imaging.state = imaging;
  c.h265.state = h265;
  return c;
}

nv::ClockFix correctedFix() {
  nv::ClockFix f;
  f.result = nv::ClockFixResult::corrected;
  f.at = kNow;
  f.before = -600s;
  return f;
}

TEST(CapabilityBackfill, WhichCamerasAreDue) {
  constexpr auto U = CapabilityState::unknown;
  constexpr auto S = CapabilityState::supported;
  struct Case {
    std::optional<nv::CameraCapabilities> caps;
    bool due;
  } cases[] = {
      {std::nullopt, true},      {caps(5, S, S, S), true}, {caps(6, S, U, U), false},
      {caps(6, U, U, S), false}, {caps(6, U, U, U), true},
  };
  for (const auto& c : cases) {
    nv::Camera cam = camera("a", {"rtsp://u:p@h/x"});
    cam.capabilities = c.caps;
    EXPECT_EQ(CapabilityBackfill::due(cam), c.due) << (c.caps ? c.caps->probeVersion : 0);
  }
}

TEST(CapabilityBackfill, StreamLoginNeedsAColonAndDecodesWithoutTurningPlusIntoSpace) {
  EXPECT_EQ(streamLogin(camera("a", {"rtsp://only-user@h/x", "rtsp://v%40x:p%2Bq+r@h/y"})),
            std::make_pair(std::string("v@x"), std::string("p+q+r")));
  EXPECT_EQ(streamLogin(camera("a", {"rtsp://u:@h/x"})), std::make_pair(std::string("u"), std::string()));
  EXPECT_FALSE(streamLogin(camera("a", {"rtsp://only-user@h/x", "rtsp://h/y", "not a url"})));
}

TEST(CapabilityBackfill, MergeKeepsKnownEventsAndTheStoredCorrection) {
  nv::CameraCapabilities stored =
      caps(5, CapabilityState::supported, CapabilityState::supported, CapabilityState::supported);
  stored.events = Capability::supported();
  stored.clock = nv::CameraClock::measured(kNow, 1s).withFix(correctedFix());

  nv::CameraCapabilities probed =
      caps(6, CapabilityState::unsupported, CapabilityState::supported, CapabilityState::unknown);
  probed.events = Capability::unknown();
  probed.clock = nv::CameraClock::measured(kNow, 3s);
  auto merged = CapabilityBackfill::merge(stored, probed);
  EXPECT_EQ(merged.probeVersion, 6);
  EXPECT_EQ(merged.ptz.state, CapabilityState::unsupported);
  EXPECT_EQ(merged.events, Capability::supported());
  ASSERT_TRUE(merged.clock && merged.clock->fix);
  EXPECT_EQ(merged.clock->offset, std::chrono::microseconds(3s));
  EXPECT_EQ(merged.clock->fix->result, nv::ClockFixResult::corrected);

  probed.events = Capability::unsupported(nv::CapabilityReason::noEventService);
  probed.clock.reset();
  merged = CapabilityBackfill::merge(stored, probed);
  EXPECT_EQ(merged.events.state, CapabilityState::unsupported);
  EXPECT_EQ(merged.clock, stored.clock);

  EXPECT_EQ(CapabilityBackfill::merge(std::nullopt, probed).events.state, CapabilityState::unsupported);
}

class BackfillRun : public ::testing::Test {
 protected:
  void SetUp() override {
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { nv::setCoreLog({}); }

  CapabilityBackfill backfill() {
    return CapabilityBackfill(
        [this](nv::CapabilityProbeArgs a) -> asio::awaitable<nv::CameraCapabilities> {
          asked.push_back(a.host + " " + a.username);
          if (a.username == "broken") throw std::runtime_error("refused " + a.password);
          // Someone renames the camera while it is probed.
          for (auto& [_, c] : stored) c.name = "renamed";
          co_return caps(6, CapabilityState::supported, CapabilityState::unsupported, CapabilityState::unknown);
        },
        [this](const std::string& id) -> std::optional<nv::Camera> {
          auto it = stored.find(id);
          if (it == stored.end()) return std::nullopt;
          return it->second;
        },
        [this](const nv::Camera& c) { stored[c.id()] = c; });
  }

  asio::io_context io;
  std::map<std::string, nv::Camera> stored;
  std::vector<std::string> lines;
  std::vector<std::string> asked;
};

TEST_F(BackfillRun, ProbesDueCamerasOneByOneSkippingHeldAndLoginlessOnes) {
  std::vector<nv::Camera> list = {
      camera("fresh", {"rtsp://u:p@127.0.0.7/x"}),   camera("held", {"rtsp://u:p@127.0.0.7/x"}),
      camera("nologin", {"rtsp://u@127.0.0.7/x"}),   camera("broken", {"rtsp://broken:Zk9pw@127.0.0.7/x"}),
      camera("current", {"rtsp://u:p@127.0.0.7/x"}),
  };
  list[4].capabilities = caps(6, CapabilityState::supported, CapabilityState::unknown, CapabilityState::unknown);
  // Dialled on the ONVIF port it was added with, like every other ONVIF call.
  list[3].onvifPort = 18080;
  for (const auto& c : list) stored[c.id()] = c;
  auto b = backfill();
  const int count = test::runOn(io, b.run(list, [](const nv::Camera& c) { return c.id() == "held"; }));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.7 u", "127.0.0.7:18080 broken"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "capabilities: cam fresh ptz=supported imaging=unsupported h265=unknown",
                       "capabilities: cam held refuses the sign-in the hub holds, skipped",
                       "capabilities: cam nologin has no stored login, skipped",
                       "capabilities: cam broken could not be probed -> refused <redacted>",
                   }));
  // The store took the camera as it was after the probe, with only its capabilities replaced.
  EXPECT_EQ(stored["fresh"].name, "renamed");
  ASSERT_TRUE(stored["fresh"].capabilities);
  EXPECT_EQ(stored["fresh"].capabilities->probeVersion, 6);
  EXPECT_FALSE(stored["held"].capabilities);
}

TEST(SaveEventsCapability, AFirstRecordIsOfTheCurrentProbeAndAnUnchangedStateWritesNothing) {
  auto db = HubDatabase::openFile(":memory:");
  CameraRepository cameras(*db);
  std::vector<std::string> lines;
  nv::setCoreLog([&](std::string_view line) { lines.emplace_back(line); });
  cameras.save(camera("bare", {"rtsp://u:p@127.0.0.7/x"}));

  EXPECT_TRUE(saveEventsCapability(cameras, "bare", Capability::supported()));
  auto stored = cameras.byId("bare");
  ASSERT_TRUE(stored && stored->capabilities);
  const nv::CameraCapabilities& c = *stored->capabilities;
  EXPECT_EQ(c.probeVersion, 6);
  EXPECT_EQ(c.events.state, CapabilityState::supported);
  EXPECT_EQ(c.mediaVersion, nv::MediaServiceVersion::unknown);
  for (const Capability* other :
       {&c.encoderConfigurable, &c.h265, &c.imaging, &c.ptz, &c.ptzZoom, &c.audio, &c.recordings}) {
    EXPECT_EQ(*other, Capability::unknown(nv::CapabilityReason::couldNotCheck));
  }
  EXPECT_TRUE(c.resolutions.empty());
  EXPECT_FALSE(c.clock);
  // Only the events are known: the back-fill still probes the camera.
  EXPECT_TRUE(CapabilityBackfill::due(*stored));
  EXPECT_EQ(lines, (std::vector<std::string>{"events capability for cam bare: supported, saved on the camera"}));

  // The same state again: no write, no line.
  const auto revision = cameras.revision();
  EXPECT_FALSE(saveEventsCapability(cameras, "bare", Capability::supported("other detail")));
  EXPECT_EQ(cameras.revision(), revision);
  EXPECT_EQ(lines.size(), 1u);

  // A stored record keeps everything but its events.
  auto probed = caps(6, CapabilityState::supported, CapabilityState::supported, CapabilityState::unsupported);
  probed.resolutions = {{1920, 1080}};
  stored->capabilities = probed;
  cameras.save(*stored);
  auto expected = *cameras.byId("bare")->capabilities;
  EXPECT_TRUE(saveEventsCapability(cameras, "bare", Capability::unsupported(nv::CapabilityReason::noEventService)));
  auto after = cameras.byId("bare")->capabilities;
  expected.events = Capability::unsupported(nv::CapabilityReason::noEventService);
  EXPECT_EQ(after->toJson(), expected.toJson());

  EXPECT_FALSE(saveEventsCapability(cameras, "nobody", Capability::supported()));
  EXPECT_EQ(lines.size(), 2u);
  nv::setCoreLog({});
}

}  // namespace
}  // namespace kep
