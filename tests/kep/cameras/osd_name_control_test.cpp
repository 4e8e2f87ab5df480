#include "cameras/osd_name_control.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../run_on.h"
#include "nv_core/logging.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using nv::CameraOsd;
using nv::OsdCorner;
using nv::OsdPosition;

// A maker door that keeps what it is told, unless scripted otherwise.
struct FakeDoor : OsdDoorClient {
  std::optional<OsdDoorState> state;  // none: the door has no name display
  std::optional<std::string> readFails, writeFails;
  bool keepsOld = false;
  int reads = 0, closes = 0;
  std::vector<std::optional<OsdCorner>> writes;

  asio::awaitable<std::optional<OsdDoorState>> readOsdName() override {
    ++reads;
    if (readFails) throw std::runtime_error(*readFails);
    co_return state;
  }
  asio::awaitable<void> writeOsdName(std::string text, std::optional<OsdCorner> corner) override {
    writes.push_back(corner);
    if (writeFails) throw std::runtime_error(*writeFails);
    if (!keepsOld && state) {
      state->text = text;
      if (corner) state->corner = corner;
    }
    co_return;
  }
  void close() override { ++closes; }
};

struct OnvifLog {
  std::vector<std::string> writes;  // text@position, mayRelocate
  std::optional<std::string> readFails;
  std::optional<nv::OsdFailureReason> readRefused;
  nv::OnvifOsdState state;
};

OsdNameControl::Overlays overlaysOver(OnvifLog& log) {
  OsdNameControl::Overlays o;
  o.write = [&log](std::string, std::string text, std::string, std::optional<OsdPosition> p, bool relocate,
                   std::string) -> asio::awaitable<CameraOsd> {
    log.writes.push_back(text + "@" + std::string(nv::osdWireName(*p)) + (relocate ? " may move" : " exact"));
    CameraOsd written;
    written.position = p;
    written.text = text;
    co_return written;
  };
  o.remove = [](std::string, std::string, std::string) -> asio::awaitable<std::string> { co_return "Gate"; };
  o.read = [&log](std::string, std::string, std::string) -> asio::awaitable<nv::OnvifOsdState> {
    if (log.readRefused) throw nv::OsdWriteFailure(*log.readRefused);
    if (log.readFails) throw std::runtime_error(*log.readFails);
    co_return log.state;
  };
  return o;
}

nv::Camera camera() {
  nv::Camera c;
  c.ip = "127.0.0.9";
  c.name = "Porch";
  return c;
}

class OsdNameControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { nv::setCoreLog({}); }

  OsdNameControl control(std::shared_ptr<FakeDoor> door) {
    OsdNameControl::ClientMaker maker;
    if (door) maker = [door](const nv::Camera&, const std::string&, const std::string&) { return door; };
    return OsdNameControl(maker, overlaysOver(onvif));
  }
  bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  asio::io_context io;
  OnvifLog onvif;
  std::vector<std::string> lines;
  OsdLogin login{"admin", "Pw-9x"};
};

std::shared_ptr<FakeDoor> vendorDoor() {
  auto door = std::make_shared<FakeDoor>();
  door->state = OsdDoorState{"Old", OsdCorner::bottomLeft, {OsdCorner::topLeft, OsdCorner::bottomRight}};
  return door;
}

TEST_F(OsdNameControlTest, AVendorDoorWritesReadsBackAndRefusesAnAskedCornerItLacks) {
  auto door = vendorDoor();
  auto c = control(door);
  // Asked explicitly for a corner the door does not offer: refused before anything is written.
  auto refused = test::runOn(io, c.write(camera(), login, OsdCorner::topRight, "Gate", true));
  ASSERT_TRUE(refused.failure);
  EXPECT_FALSE(refused.at);
  EXPECT_EQ(refused.failure->kind, nv::ApiErrorKind::unprocessable);
  EXPECT_EQ(refused.failure->reason, "positionUnsupported");
  EXPECT_NE(refused.failure->error.find("UpperRight"), std::string::npos) << refused.failure->error;
  EXPECT_TRUE(door->writes.empty());
  EXPECT_TRUE(logged("osd 127.0.0.9: topRight is not offered by the vendor door (topLeft, bottomRight)"));

  // The same corner as a remembered default: the name keeps the camera's own place.
  auto placed = test::runOn(io, c.write(camera(), login, OsdCorner::topRight, "Gate", false));
  EXPECT_FALSE(placed.failure);
  EXPECT_EQ(placed.at, OsdCorner::bottomLeft);
  ASSERT_EQ(door->writes.size(), 1u);
  EXPECT_EQ(door->writes[0], std::nullopt);
  EXPECT_TRUE(logged("osd 127.0.0.9: vendor write verified"));
  EXPECT_TRUE(logged("osd Porch: now reads \"Gate\" at bottomLeft"));
  EXPECT_TRUE(onvif.writes.empty());
  EXPECT_EQ(door->closes, 2);
}

TEST_F(OsdNameControlTest, AWriteTheDoorDidNotKeepOrRefusedIsAFailureWithThePasswordMasked) {
  auto door = vendorDoor();
  door->keepsOld = true;
  auto kept = test::runOn(io, control(door).write(camera(), login, OsdCorner::bottomRight, "Gate", true));
  ASSERT_TRUE(kept.failure);
  EXPECT_EQ(kept.failure->kind, nv::ApiErrorKind::unprocessable);
  EXPECT_EQ(kept.failure->reason, "keptOld");
  EXPECT_NE(kept.failure->error.find("Old"), std::string::npos) << kept.failure->error;

  door->writeFails = "login refused for admin:Pw-9x\nsecond line";
  auto failed = test::runOn(io, control(door).write(camera(), login, OsdCorner::bottomRight, "Gate", true));
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(failed.failure->kind, nv::ApiErrorKind::upstreamFailed);
  EXPECT_FALSE(failed.failure->reason);
  EXPECT_EQ(failed.failure->error.rfind("the camera refused: ", 0), 0u) << failed.failure->error;
  EXPECT_EQ(failed.failure->error.find("Pw-9x"), std::string::npos) << failed.failure->error;
  EXPECT_EQ(failed.failure->error.find("second line"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("Pw-9x"), std::string::npos) << l;
  EXPECT_EQ(door->closes, 2);
}

TEST_F(OsdNameControlTest, WithoutANameDisplayOrWhenTheDoorFailsTheWriteGoesOverOnvif) {
  struct Case {
    std::shared_ptr<FakeDoor> door;
    std::string line;
  };
  auto none = std::make_shared<FakeDoor>();
  auto broken = vendorDoor();
  broken->readFails = std::string(201, 'e');
  const Case cases[] = {
      {nullptr, "osd 127.0.0.9: no vendor door paired, writing over ONVIF"},
      {none, "osd 127.0.0.9: vendor profile has no OSD door, writing over ONVIF"},
      {broken, "osd 127.0.0.9: vendor door did not answer (" + std::string(199, 'e') + "...), writing over ONVIF"},
  };
  for (const auto& k : cases) {
    onvif.writes.clear();
    auto out = test::runOn(io, control(k.door).write(camera(), login, OsdCorner::topRight, "Gate", false));
    EXPECT_FALSE(out.failure);
    EXPECT_EQ(out.at, OsdCorner::topRight);
    EXPECT_EQ(onvif.writes, std::vector<std::string>{"Gate@UpperRight may move"});
    EXPECT_TRUE(logged(k.line)) << k.line;
    if (k.door) {
      EXPECT_EQ(k.door->closes, 1);
    }
  }
  EXPECT_TRUE(logged("osd 127.0.0.9: ONVIF write verified, at UpperRight"));
}

TEST_F(OsdNameControlTest, ReadsTellLastingRefusalsFromPassingOnes) {
  struct Case {
    std::optional<nv::OsdFailureReason> refused;
    std::optional<std::string> fails;
    OsdSupport support;
  };
  const Case cases[] = {
      {nv::OsdFailureReason::noNameOverlay, std::nullopt, OsdSupport::unknown},
      {nv::OsdFailureReason::noMediaService, std::nullopt, OsdSupport::unsupported},
      {std::nullopt, "ter:ActionNotSupported GetOSDs", OsdSupport::unsupported},
      {std::nullopt, "Sender not authorized; GetOSDs not supported", OsdSupport::unknown},
      {std::nullopt, "connection refused", OsdSupport::unknown},
  };
  for (const auto& k : cases) {
    onvif.readRefused = k.refused;
    onvif.readFails = k.fails;
    const OsdNameStatus s = test::runOn(io, control(nullptr).read(camera(), login));
    EXPECT_EQ(s.door, OsdDoor::onvif);
    EXPECT_EQ(s.nameSupport, k.support) << k.fails.value_or("refusal");
    EXPECT_EQ(s.cornerSupport, k.support);
    EXPECT_TRUE(s.choices.empty());
    EXPECT_TRUE(s.detail && !s.detail->empty());
  }
  // A door's state wins over ONVIF, and its JSON has no overlay member.
  auto door = vendorDoor();
  const nlohmann::ordered_json j = test::runOn(io, control(door).read(camera(), login)).toJson();
  EXPECT_EQ(j.dump(), R"({"door":"vendor","name":{"support":"supported","text":"Old"},)"
                      R"("corner":{"support":"supported","value":"bottomLeft","choices":["topLeft","bottomRight"]}})");
  EXPECT_EQ(door->closes, 1);
}

CameraOsd overlay(const char* textType, std::optional<OsdPosition> p, std::optional<double> x = std::nullopt,
                  std::optional<double> y = std::nullopt) {
  CameraOsd o;
  o.token = textType;
  o.textType = textType;
  o.position = p;
  o.x = x;
  o.y = y;
  if (std::string(textType) == "Plain") o.text = "Gate";
  return o;
}

TEST(OsdNameStatus, FromOnvifPlacesCustomOverlaysAndNamesWhatIsMissing) {
  nv::OnvifOsdState s;
  s.options.positions = {OsdPosition::upperLeft, OsdPosition::custom};
  s.options.textTypes = {"Plain", "DateAndTime"};
  s.overlays = {overlay("Plain", OsdPosition::custom, 0.9, 0.85), overlay("Date", OsdPosition::custom, -0.2, -0.3)};
  auto st = OsdNameStatus::fromOnvif(s);
  EXPECT_EQ(st.nameSupport, OsdSupport::supported);
  EXPECT_EQ(st.corner, OsdCorner::topRight);
  EXPECT_EQ(st.hasOverlay, true);
  EXPECT_EQ(st.cornerSupport, OsdSupport::supported);
  EXPECT_EQ(st.choices, (std::vector<OsdCorner>{OsdCorner::topLeft, OsdCorner::topRight, OsdCorner::bottomRight}));

  // Near the middle: no corner.
  s.overlays[0] = overlay("Plain", OsdPosition::custom, 0.5, 0.9);
  EXPECT_EQ(OsdNameStatus::fromOnvif(s).corner, std::nullopt);

  nv::OnvifOsdState silent;
  const auto quiet = OsdNameStatus::fromOnvif(silent);
  EXPECT_EQ(quiet.nameSupport, OsdSupport::unknown);
  EXPECT_EQ(quiet.cornerSupport, OsdSupport::unknown);
  EXPECT_EQ(quiet.detail, "the camera shows no text overlay and did not say whether it can add one");
  const auto j = quiet.toJson();
  EXPECT_FALSE(j["corner"].contains("value"));
  EXPECT_TRUE(j["corner"]["choices"].is_array());
  EXPECT_EQ(j["hasOverlay"], false);

  nv::OnvifOsdState clockOnly;
  clockOnly.options.textTypes = {"Date", "Time", "DateAndTime"};
  clockOnly.options.positions = {OsdPosition::upperLeft};
  const auto none = OsdNameStatus::fromOnvif(clockOnly);
  EXPECT_EQ(none.nameSupport, OsdSupport::unsupported);
  EXPECT_EQ(none.detail, "the camera offers no free-text overlay");
  EXPECT_EQ(none.cornerSupport, OsdSupport::unsupported);
  EXPECT_EQ(none.toJson()["corner"]["choices"], nlohmann::ordered_json::array());

  nv::OnvifOsdState full;
  full.options.total = 1;
  full.overlays = {overlay("DateAndTime", OsdPosition::upperLeft)};
  EXPECT_EQ(OsdNameStatus::fromOnvif(full).detail,
            "the camera allows at most 1 overlays (? of them text) and is already full");
}

TEST(OsdErrorWords, CutsAt199CodePointsNeverInsideASequenceAndMasksThePassword) {
  EXPECT_EQ(osdErrorWords(std::string(200, 'a'), ""), std::string(200, 'a'));
  EXPECT_EQ(osdErrorWords(std::string(201, 'a'), ""), std::string(199, 'a') + "...");
  std::string accents;
  for (int i = 0; i < 201; ++i) accents += "\xc3\xa9";  // é, two bytes each
  std::string cut;
  for (int i = 0; i < 199; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(osdErrorWords(accents, ""), cut + "...");
  EXPECT_EQ(osdErrorWords("  bad password Pw-9x for admin \r\n more", "Pw-9x"), "bad password *** for admin");
  EXPECT_EQ(osdErrorWords("rtsp://admin:Pw-9x@cam/x", "").find("Pw-9x"), std::string::npos);
}

TEST(OsdNameFits, CountsGraphemeClusters) {
  // Family emoji: five code points joined into one cluster; flags: two regional indicators.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  std::string sixteen;
  for (int i = 0; i < 8; ++i) sixteen += family + flag;
  EXPECT_EQ(graphemeCount(sixteen), 16u);
  EXPECT_TRUE(osdNameFits(sixteen));
  EXPECT_FALSE(osdNameFits(sixteen + "e\xCC\x81"));  // e and a combining accent: one more
  EXPECT_TRUE(osdNameFits(std::string(16, 'a')));
  EXPECT_FALSE(osdNameFits(std::string(17, 'a')));
}

TEST(OsdCornerFromPosition, NamedPositionsAndFarCustomPoints) {
  EXPECT_EQ(osdCornerFromPosition(OsdPosition::lowerLeft, std::nullopt, std::nullopt), OsdCorner::bottomLeft);
  EXPECT_EQ(osdCornerFromPosition(OsdPosition::custom, -0.8, -0.8), OsdCorner::bottomLeft);
  EXPECT_EQ(osdCornerFromPosition(OsdPosition::custom, 0.79, 0.9), std::nullopt);
  EXPECT_EQ(osdCornerFromPosition(OsdPosition::custom, 0.9, std::nullopt), std::nullopt);
  EXPECT_EQ(osdCornerFromPosition(std::nullopt, 0.9, 0.9), std::nullopt);
}

}  // namespace
}  // namespace kep
