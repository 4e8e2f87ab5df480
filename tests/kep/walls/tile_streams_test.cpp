#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "nv_core/logging.h"
#include "run_on.h"
#include "walls/tile_streams.h"

namespace kep {
namespace {

TEST(ParseProbeCsv, ReadsTheCodecAndSizeOrNothing) {
  struct Case {
    const char* text;
    std::optional<ProbedStream> want;
  } cases[] = {
      {"h264,1920,1080\n", ProbedStream{"h264", 1920, 1080}},
      {" H265 , 640 , 360 ", ProbedStream{"h265", 640, 360}},
      {"1920,1080,hevc", ProbedStream{"hevc", 1920, 1080}},
      {",1280,720", ProbedStream{"", 1280, 720}},
      {"1920,1080", std::nullopt},  // fewer than three fields
      {"h264,0,1080", std::nullopt},
      {"h264,N/A,N/A", std::nullopt},
      {"h264,-640,360", std::nullopt},
      {"", std::nullopt},
      {"h264,99999999999,1080", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProbeCsv(c.text), c.want) << c.text;
}

TEST(TileArithmetic, OversizedSourcesAndTheirTargets) {
  const TileSizing sizing;  // factor 4, at most 960 x 540, 12 fps
  EXPECT_TRUE(oversizedSource(1920, 1080, 480, 270, sizing));
  EXPECT_FALSE(oversizedSource(1920, 1080, 960, 540, sizing));  // equal is not greater
  EXPECT_FALSE(oversizedSource(std::nullopt, 1080, 480, 270, sizing));
  EXPECT_FALSE(oversizedSource(1920, 1080, 0, 270, sizing));

  struct Case {
    int w, h, tw, th;
  } cases[] = {{480, 270, 480, 270}, {1920, 1080, 960, 540}, {1000, 300, 960, 288}, {3840, 540, 960, 135}};
  for (const auto& c : cases) EXPECT_EQ(downscaleTarget(c.w, c.h, sizing), std::make_pair(c.tw, c.th)) << c.w;
  HostKnobs host;
  host.wallMaxTileWidth = 640;
  host.wallMaxTileHeight = 360;
  host.wallTileFps = 8;
  const TileSizing knobs = TileSizing::from(host);
  EXPECT_EQ(knobs.oversizeFactor, 4);
  EXPECT_EQ(downscaleTarget(1920, 1080, knobs), std::make_pair(640, 360));

  // An odd target is asked with even sides; the restream's account never reaches the source.
  EXPECT_EQ(downscaledSource("rtsp://viewer:p%40ss@127.0.0.1:18554/c1_sub", 481, 271, 12),
            "ffmpeg:rtsp://127.0.0.1:18554/c1_sub#video=h264#hardware#width=480#height=270#raw=-r 12");
  for (const char* url : {"rtsp://10.0.0.7/sub", "rtsp://127.0.0.1:18554/c1#x", "rtsp://127.0.0.1:18554/a b",
                          "rtsp://127.0.0.1:18554/a\nb", "http://127.0.0.1/x"})
    EXPECT_FALSE(downscaledSource(url, 480, 270, 12)) << url;
}

TEST(TileArithmetic, NamesAndTheDownscaleSwitch) {
  EXPECT_EQ(downscaledStreamName("cam-1_a"), "wall_cam-1_a");
  EXPECT_EQ(downscaledStreamName("00:11:22 x/\xc3\xbc"), "wall_00_11_22_x___");
  HostKnobs on;
  on.wallDownscale = true;
  EXPECT_TRUE(wallDownscaleEnabled("1", {}));
  EXPECT_FALSE(wallDownscaleEnabled("true", on));  // set: only "1" is on, whatever the knob
  EXPECT_FALSE(wallDownscaleEnabled("", on));
  EXPECT_TRUE(wallDownscaleEnabled(nullptr, on));
  EXPECT_FALSE(wallDownscaleEnabled(nullptr, {}));
}

nv::StreamProfile profile(std::vector<std::string> paths) {
  nv::StreamProfile p;
  p.paths = std::move(paths);
  return p;
}

TEST(SubstreamCandidates, FixedPathsThenTheDatabasesSubLikeThenTheRest) {
  const auto list = substreamCandidates({
      profile({"/main"}),                                               // one path: no sub path
      profile({"/ch{channel}/main", "/ch{channel}/Sub"}),               // sub-like, and its lower-case form
      profile({"/Streaming/Channels/101", "/Streaming/Channels/102"}),  // a fixed path the database also gives
      profile({"/live/0", "/live/1"}),
      profile({"/a", "/cam/second"}),
  });
  ASSERT_EQ(list.size(), 13u + 3u + 3u);
  EXPECT_EQ(list[0], "/h264/ch1/sub/av_stream");
  EXPECT_EQ(list[3], "/cam/realmonitor?channel=1&subtype=1");
  EXPECT_EQ(list[4], "/ISAPI/Streaming/Channels/102");  // /Streaming/Channels/102 keeps the database's place
  EXPECT_EQ(std::vector<std::string>(list.begin() + 13, list.end()),
            (std::vector<std::string>{"/ch1/Sub", "/ch1/sub", "/cam/second", "/Streaming/Channels/102",
                                      "/streaming/channels/102", "/live/1"}));
  std::vector<nv::StreamProfile> many;
  for (int i = 0; i < 40; ++i) many.push_back(profile({"/m", "/other" + std::to_string(i)}));
  EXPECT_EQ(substreamCandidates(many).size(), 30u);

  EXPECT_EQ(substreamCandidateUrl("ad min", "p@ss:w", "fe80::1", "/12"), "rtsp://ad%20min:p%40ss%3Aw@[fe80::1]:554/12");
  EXPECT_EQ(substreamCandidateUrl("admin", "", "10.0.0.7", "/sub"), "rtsp://admin:@10.0.0.7:554/sub");
}

struct Calls {
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> engine;
};

EngineProbe probeWith(Calls& calls, bool takes, bool removes, std::string out = "h264,640,360\n") {
  EngineProbe p;
  p.rtspPort = [] { return 18554; };
  p.addStream = [&calls, takes](std::string name, std::string source) -> boost::asio::awaitable<bool> {
    calls.engine.push_back("add " + name + " " + source);
    co_return takes;
  };
  p.removeStream = [&calls, removes](std::string name) -> boost::asio::awaitable<bool> {
    calls.engine.push_back("remove " + name);
    co_return removes;
  };
  p.run = [&calls, out](std::string program, std::vector<std::string> args,
                        std::chrono::milliseconds limit) -> boost::asio::awaitable<ProcessResult> {
    args.insert(args.begin(), program + " " + std::to_string(limit.count()));
    calls.runs.push_back(args);
    ProcessResult r;
    r.exitCode = 1;  // the exit code is not looked at
    r.out = out;
    co_return r;
  };
  return p;
}

class EngineProbeTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::vector<std::string> lines;
  void SetUp() override {
    nv::setCoreLog([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { nv::setCoreLog({}); }
  std::optional<ProbedStream> measure(EngineProbe& p, std::string url) {
    return test::runOn(io, p.measure(std::move(url), std::chrono::seconds(4)));
  }
};

TEST_F(EngineProbeTest, ALoopbackStreamIsReadDirectlyWithoutItsAccount) {
  Calls calls;
  auto p = probeWith(calls, true, true);
  EXPECT_EQ(measure(p, "rtsp://viewer:secret@127.0.0.1:18554/c1_sub"), (ProbedStream{"h264", 640, 360}));
  ASSERT_EQ(calls.runs.size(), 1u);
  EXPECT_EQ(calls.runs[0],
            (std::vector<std::string>{"ffprobe 4000", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height,codec_name", "-of", "csv=p=0", "-rtsp_transport", "tcp",
                                      "rtsp://127.0.0.1:18554/c1_sub"}));
  EXPECT_TRUE(calls.engine.empty());
}

TEST_F(EngineProbeTest, ACameraIsReadThroughAProbeStreamThatGoesAfterwards) {
  Calls calls;
  auto p = probeWith(calls, true, false);
  EXPECT_EQ(measure(p, "rtsp://admin:pw@10.0.0.7:554/Streaming/Channels/102"), (ProbedStream{"h264", 640, 360}));
  EXPECT_EQ(calls.engine,
            (std::vector<std::string>{"add wallprobe_1 rtsp://admin:pw@10.0.0.7:554/Streaming/Channels/102",
                                      "remove wallprobe_1"}));
  ASSERT_EQ(calls.runs.size(), 1u);
  EXPECT_EQ(calls.runs[0].back(), "rtsp://127.0.0.1:18554/wallprobe_1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "wall: the engine kept probe stream wallprobe_1; the next start of the engine drops it");
}

TEST_F(EngineProbeTest, AProbeStreamTheEngineRefusesOrThatWouldMisreadIsNotMeasured) {
  Calls calls;
  auto p = probeWith(calls, false, true);
  EXPECT_FALSE(measure(p, "rtsp://admin:pw@10.0.0.7:554/sub"));
  EXPECT_TRUE(calls.runs.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("pw"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the engine would not take a probe stream for rtsp://"), std::string::npos);
  // "#" would start the engine's own options: such a source is never handed over.
  auto q = probeWith(calls, true, true);
  calls.engine.clear();
  EXPECT_FALSE(measure(q, "rtsp://admin:pw@10.0.0.7:554/sub#video=copy"));
  EXPECT_TRUE(calls.engine.empty());
  EXPECT_EQ(q.probeCounter(), 1);
}

TEST_F(EngineProbeTest, UnreadableOutputOrAFailedRunIsNoMeasurement) {
  Calls calls;
  auto p = probeWith(calls, true, true, "1920,1080\n");
  EXPECT_FALSE(measure(p, "rtsp://127.0.0.1:18554/x"));
  p.run = [](std::string, std::vector<std::string>,
             std::chrono::milliseconds limit) -> boost::asio::awaitable<ProcessResult> {
    throw ProcessTimeoutError("ffprobe", limit);
    co_return ProcessResult{};
  };
  EXPECT_FALSE(measure(p, "rtsp://127.0.0.1:18554/x"));
}

}  // namespace
}  // namespace kep
