#include "routes/live_routes.h"

#include "http/kep_error.h"

#include <gtest/gtest.h>

#include "api/run_handler.h"
#include "fake_engine.h"
#include "media/go2rtc_client.h"
#include "media/go2rtc_supervisor.h"

namespace kep {
namespace {

using test::FakeAnswer;
using test::FakeEngine;
using test::FakeRequest;

nv::Camera camera(std::string id, std::string name, int streams) {
  nv::Camera c;
  c.ip = "127.0.0.1";
  c.cameraId = nv::CameraId{std::move(id), nv::CameraIdSource::mac};
  c.name = std::move(name);
  for (int i = 0; i < streams; ++i)
    c.streams.push_back(
        nv::CameraStream{.name = "S" + std::to_string(i), .url = "rtsp://127.0.0.1:9/" + std::to_string(i)});
  return c;
}

struct LiveFixture {
  explicit LiveFixture(bool rtspOnLan = true) {
    Go2rtcSupervisorOptions o;
    o.configPath = std::filesystem::temp_directory_path() / ("nv-live-" + std::to_string(::getpid()) + ".yaml");
    o.ports.rtspOnLan = rtspOnLan;
    o.credentials = {"viewer", "p@ss"};
    supervisor = std::make_unique<Go2rtcSupervisor>(io.get_executor(), o);
    client = std::make_unique<Go2rtcClient>(io.get_executor(), 9);
    group = liveApiRouter({[this] { return cameras; },
                           client.get(),
                           supervisor.get(),
                           [this] { return lan; },
                           [] { return true; },
                           [] { return std::set<std::string>{}; },
                           {}});
  }
  Response get(const std::string& path, bool remote = false) {
    Request r = test::request("GET", path);
    r.headers.set("host", "hub.local:8443");
    if (remote) r.context["remote"] = true;
    Handler h = [this](Request& q) -> boost::asio::awaitable<Response> { co_return *co_await group(q); };
    return test::run(h, r);
  }

  boost::asio::io_context io;
  std::vector<nv::Camera> cameras = {camera("aa", "Front", 4), camera("bb", "Back", 1)};
  std::vector<std::string> lan;
  std::unique_ptr<Go2rtcSupervisor> supervisor;
  std::unique_ptr<Go2rtcClient> client;
  GroupHandler group;
};

Json parsed(const Response& r) { return Json::parse(r.body); }

TEST(LiveApi, TheIndexListsEveryStreamWithItsPathsAndRestreamUrlWhileTheEngineIsDown) {
  LiveFixture f;
  const auto r = f.get("/");
  ASSERT_EQ(r.status, 200);
  const auto j = parsed(r);
  EXPECT_EQ(j["mediaState"], "notConfigured");
  ASSERT_EQ(j["streams"].size(), 5u);
  const auto& first = j["streams"][0];
  EXPECT_EQ(first.dump(), Json({{"stream", "aa_main"},
                                {"cameraId", "aa"},
                                {"camera", "Front"},
                                {"label", "S0"},
                                {"role", "main"},
                                {"snapshot", "/api/v1/live/aa_main/snapshot.jpg"},
                                {"webrtc", "/api/v1/live/aa_main/webrtc"},
                                {"rtsp", "rtsp://viewer:p%40ss@hub.local:8554/aa_main"}})
                              .dump());
  EXPECT_EQ(j["streams"][1]["stream"], "aa_s2");
  EXPECT_EQ(j["streams"][1]["role"], "extra");
  EXPECT_EQ(j["streams"][3]["stream"], "aa_sub");
  EXPECT_EQ(j["ok"], true);
  // Through the relay with no LAN address known, the restream is named on loopback.
  EXPECT_EQ(parsed(f.get("/", true))["streams"][4]["rtsp"], "rtsp://viewer:p%40ss@127.0.0.1:8554/bb_main");
  f.lan = {"192.168.1.4"};
  EXPECT_EQ(parsed(f.get("/", true))["streams"][4]["rtsp"], "rtsp://viewer:p%40ss@192.168.1.4:8554/bb_main");
}

TEST(LiveApi, WithoutRtspOnTheLanNoStreamHasAnRtspUrl) {
  LiveFixture f(false);
  const auto answer = parsed(f.get("/"));  // a range-for over a temporary's member would outlive it
  for (const auto& s : answer["streams"]) EXPECT_FALSE(s.contains("rtsp"));
}

TEST(LiveApi, SnapshotsAndOffersOfUnknownStreamsAre404AndOfKnownOnes503WhileTheEngineIsDown) {
  LiveFixture f;
  auto r = f.get("/nobody_main/snapshot.jpg");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parsed(r)["error"], "no such stream");
  r = f.get("/aa%5Fmain/snapshot.jpg");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(parsed(r)["code"], "NV-KEP-007");
  EXPECT_EQ(parsed(r)["mediaState"], "notConfigured");
  EXPECT_EQ(parsed(r)["error"], "media engine (go2rtc) down");
  Request post = test::request("POST", "/bb_main/webrtc");
  post.body = "v=0";
  Handler h = [&f](Request& q) -> boost::asio::awaitable<Response> { co_return *co_await f.group(q); };
  EXPECT_EQ(test::run(h, post).status, 503);
}

struct HlsFixture {
  HlsFixture() : engine(io) {
    handler = hlsProxy({engine.port(), [](std::string_view n) { return n == "aa_main"; }});
  }
  Response get(const std::string& target) {
    Request r = test::request("GET", target);
    std::optional<Response> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await handler(r); },
        [&](std::exception_ptr e) {
          io.stop();
          if (e) std::rethrow_exception(e);
        });
    io.restart();
    io.run();
    return std::move(*out);
  }
  boost::asio::io_context io;
  FakeEngine engine;
  Handler handler;
};

TEST(HlsProxy, TheMasterPlaylistIsAskedForFmp4AndItsUrisComeBackToTheHub) {
  HlsFixture f;
  f.engine.setHandler([](const FakeRequest&) {
    return FakeAnswer{200, "application/vnd.apple.mpegurl; charset=utf-8",
                      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhls/playlist.m3u8?id=7\n"};
  });
  const auto r = f.get("/api/v1/live/aa_main/hls?token=secret");
  EXPECT_EQ(f.engine.requests().back().target, "/api/stream.m3u8?src=aa_main&mp4=");
  ASSERT_EQ(r.status, 200);
  // A player signed in by `token` (a browser's <video>) needs it on the playlist it is sent to next.
  EXPECT_EQ(r.body,
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/api/v1/live/aa_main/hls/hls/playlist.m3u8?id=7&token=secret\n");
  EXPECT_EQ(r.headers.get("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
}

TEST(HlsProxy, FilesAreFetchedUnderTheEnginesHlsPathWithoutTheToken) {
  HlsFixture f;
  f.engine.setHandler([](const FakeRequest& r) {
    if (r.target.find("m3u8") != std::string::npos)
      return FakeAnswer{200, "text/plain",
                        "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4?id=7\",X=1\n#EXTINF:1,\n segment.m4s?n=1 \n"
                        "https://elsewhere/x.m4s\n/abs.m4s\n\n"};
    if (r.target.find("gone") != std::string::npos) return FakeAnswer{404, "text/plain", "expired"};
    return FakeAnswer{200, "video/iso.segment; x=y", std::string("\0\1\2", 3)};
  });
  auto r = f.get("/api/v1/live/aa_main/hls/hls/playlist.m3u8?id=7&token=secret");
  EXPECT_EQ(f.engine.requests().back().target, "/api/hls/playlist.m3u8?id=7");
  EXPECT_EQ(r.body,
            "#EXTM3U\n#EXT-X-MAP:URI=\"/api/v1/live/aa_main/hls/hls/init.mp4?id=7&token=secret\",X=1\n#EXTINF:1,\n"
            "/api/v1/live/aa_main/hls/hls/segment.m4s?n=1&token=secret\nhttps://elsewhere/x.m4s\n/abs.m4s\n\n");
  // Signed in by header, the URLs carry nothing.
  r = f.get("/api/v1/live/aa_main/hls/hls/playlist.m3u8?id=7");
  EXPECT_EQ(r.body.find("token"), std::string::npos) << r.body;
  r = f.get("/api/v1/live/aa_main/hls/hls/segment.m4s?id=7&n=1");
  EXPECT_EQ(r.body, std::string("\0\1\2", 3));
  EXPECT_EQ(r.headers.get("content-type"), "video/iso.segment");
  r = f.get("/api/v1/live/aa_main/hls/hls/gone.m4s");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "the engine answered 404");
}

TEST(HlsProxy, PathsOutsideTheEnginesHlsFolderNeverReachTheEngine) {
  HlsFixture f;
  for (const std::string bad :
       {"/api/v1/live/aa_main/hls/streams", "/api/v1/live/aa_main/hls/hls/../streams",
        "/api/v1/live/aa_main/hls/hls/%2E%2E/frame.jpeg", "/api/v1/live/aa_main/hls/..%2F..%2Fapi"}) {
    const auto r = f.get(bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "no such stream file") << bad;
  }
  EXPECT_TRUE(f.engine.requests().empty());
  EXPECT_EQ(f.get("/api/v1/live/zz_main/hls").status, 404);
  EXPECT_EQ(f.get("/hls/x").body, "no such stream");
  EXPECT_TRUE(f.engine.requests().empty());
}

TEST(HlsProxy, AStoppedEngineIs503) {
  HlsFixture f;
  auto dead = hlsProxy({1, [](std::string_view) { return true; }});
  f.handler = dead;
  const auto r = f.get("/api/v1/live/aa_main/hls");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.body.starts_with("the media engine is not answering: ")) << r.body;
}

TEST(HlsProxy, RewriteKeepsBlankLinesAndOtherTagAttributes) {
  EXPECT_EQ(rewritePlaylist("#A:URI=\"x\",B=\"y\"\n\nseg\n", "/p/", "b/"), "#A:URI=\"/p/b/x\",B=\"y\"\n\n/p/b/seg\n");
  // The token is encoded as a query value and goes before a fragment; absolute URIs are not the hub's to sign.
  EXPECT_EQ(rewritePlaylist("seg.m4s#t=1\n/x\n#A:URI=\"i?a=1\"", "/p/", "", "a+b&c=d"),
            "/p/seg.m4s?token=a%2Bb%26c%3Dd#t=1\n/x\n#A:URI=\"/p/i?a=1&token=a%2Bb%26c%3Dd\"");
}

}  // namespace
}  // namespace kep
