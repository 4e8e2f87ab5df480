#include "cameras/camera_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../run_on.h"
#include "cameras/camera_service.h"
#include "nv_core/logging.h"
#include "state/camera_repository.h"
#include "state/hub_database.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using CO = CandidateOrigin;
using CV = CandidateVerdict;

ProbeCandidate candidate(CO origin, CV verdict, std::size_t streams = 1,
                         std::string reason = "this brand is in the mapping") {
  ProbeCandidate c;
  c.origin = origin;
  c.verdict = verdict;
  c.reason = std::move(reason);
  c.streams.resize(streams);
  return c;
}

TEST(MarkRecommended, TheFirstRuleThatFindsOneWins) {
  const std::string generic = "a shape white-label boards commonly use";
  struct Case {
    const char* what;
    std::vector<ProbeCandidate> candidates;
    std::size_t chosen;
  } cases[] = {
      {"own with three streams, whatever the verdicts",
       {candidate(CO::camera, CV::absent, 3), candidate(CO::family, CV::confirmed)},
       0},
      {"a confirmed mapped profile over the camera's own single stream",
       {candidate(CO::camera, CV::confirmed, 1), candidate(CO::family, CV::absent),
        candidate(CO::family, CV::confirmed)},
       2},
      {"only generic shapes confirmed: the camera's own",
       {candidate(CO::family, CV::confirmed, 1, generic), candidate(CO::camera, CV::absent, 2)},
       1},
      {"only generic shapes and no own: the first confirmed",
       {candidate(CO::family, CV::absent, 1, generic), candidate(CO::family, CV::confirmed, 1, generic)},
       1},
      {"nothing answered: the first", {candidate(CO::family, CV::notTried), candidate(CO::family, CV::absent)}, 0},
  };
  for (auto& c : cases) {
    auto marked = markRecommended(c.candidates);
    ASSERT_EQ(marked.size(), c.candidates.size()) << c.what;
    for (std::size_t i = 0; i < marked.size(); ++i) {
      EXPECT_EQ(marked[i].recommended, i == c.chosen) << c.what << " #" << i;
      EXPECT_EQ(marked[i].origin, c.candidates[i].origin) << c.what;
    }
  }
  EXPECT_TRUE(markRecommended({}).empty());
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("nv-probe-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = HubDatabase::open(dir);
    repository = std::make_unique<CameraRepository>(*db);
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    nv::setCoreLog({});
    repository.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  CameraService::Reach reach() {
    CameraService::Reach r;
    r.confirm = [](std::string, std::optional<int>) -> asio::awaitable<std::optional<nv::DiscoveredCamera>> {
      co_return std::nullopt;
    };
    r.info = [](nv::CameraAccount a) -> asio::awaitable<nv::CameraInfo> {
      throw std::runtime_error("no answer for " + a.password);
      co_return nv::CameraInfo{};
    };
    r.streams = [this](nv::FetchStreamsArgs a) -> asio::awaitable<std::vector<nv::CameraStream>> {
      if (ownStreams.empty()) throw std::runtime_error("GetProfiles refused " + a.password);
      co_return ownStreams;
    };
    r.probe = [this](std::string url, std::chrono::milliseconds) -> asio::awaitable<nv::RtspProbeVerdict> {
      tried.push_back(url);
      if (url.find("/own") != std::string::npos) throw std::runtime_error("the socket broke");
      co_return nv::RtspProbeVerdict::absent;
    };
    r.still = [](std::string, std::string, std::string) -> asio::awaitable<std::optional<std::string>> {
      co_return std::string("\xFF\xD8\xFF\xE0jpeg", 8);
    };
    return r;
  }

  std::filesystem::path dir;
  std::unique_ptr<HubDatabase> db;
  std::unique_ptr<CameraRepository> repository;
  std::vector<std::string> lines;
  std::vector<std::string> tried;
  std::vector<nv::CameraStream> ownStreams;
  asio::io_context io;
};

TEST_F(ProbeTest, AnErrorOfTheOwnStreamsTryMakesItAbsentAndTheProbeStillAnswers) {
  nv::CameraStream own;
  own.name = "Main";
  own.url = "rtsp://viewer:Qx7pw@127.0.0.8:554/own";
  ownStreams = {own};
  CameraService service(*repository, reach());
  ProbeReport report = test::runOn(io, service.probe("127.0.0.8", "viewer", "Qx7pw"));
  ASSERT_FALSE(report.candidates.empty());
  EXPECT_EQ(report.candidates[0].id, "plain-onvif");
  EXPECT_EQ(report.candidates[0].verdict, CV::absent);
  EXPECT_EQ(report.candidates[0].reason, "published over ONVIF");
  // It read the camera's streams, so it answered ONVIF though nothing confirmed the host.
  EXPECT_TRUE(report.answeredOnvif);
  EXPECT_EQ(report.snapshot, "data:image/jpeg;base64,/9j/4GpwZWc=");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "probe 127.0.0.8: the RTSP try of its own stream failed (the socket broke), counted absent"),
            lines.end());
  const std::string json = report.toJson().dump();
  EXPECT_EQ(json.find("Qx7pw"), std::string::npos) << json;
  EXPECT_NE(json.find("viewer:***@127.0.0.8"), std::string::npos) << json;
  for (const auto& l : lines) EXPECT_EQ(l.find("Qx7pw"), std::string::npos) << l;
}

TEST_F(ProbeTest, AFailedStreamReadIsReportedScrubbedAndDatabaseCandidatesAreStillTried) {
  CameraService service(*repository, reach());
  ProbeReport report = test::runOn(io, service.probe("127.0.0.8", "viewer", "Qx7pw"));
  EXPECT_FALSE(report.answeredOnvif);
  ASSERT_TRUE(report.onvifError);
  EXPECT_EQ(report.onvifError->find("Qx7pw"), std::string::npos) << *report.onvifError;
  EXPECT_EQ(report.error.has_value(), report.candidates.empty());
  for (const auto& c : report.candidates) EXPECT_EQ(c.origin, CO::family);
  EXPECT_LE(report.candidates.size(), 6u);
  std::size_t withPaths = 0;
  for (const auto& c : report.candidates) withPaths += c.streams.empty() ? 0 : 1;
  EXPECT_EQ(tried.size(), withPaths);
}

}  // namespace
}  // namespace kep
