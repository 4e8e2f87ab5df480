#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "nv_core/logging.h"
#include "run_on.h"
#include "state/hub_database.h"
#include "walls/wall_renderer.h"

namespace kep {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kep-wallr-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

nv::Camera camera(const std::string& id) {
  nv::Camera c;
  c.cameraId = nv::CameraId{id, nv::CameraIdSource::endpointReference};
  c.ip = "10.0.0.7";
  c.name = "Porch";
  nv::CameraStream main, sub;
  main.url = "rtsp://admin:pw@10.0.0.7/main";
  main.role = nv::StreamRole::main;
  sub.url = "rtsp://admin:pw@10.0.0.7/sub";
  sub.role = nv::StreamRole::sub;
  c.streams = {main, sub};
  return c;
}

class WallRendererTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path / "state");
  WallRepository repo{*db};
  boost::asio::io_context io;
  bool engineRunning = false;
  std::vector<std::string> lines;
  std::unique_ptr<WallRenderer> renderer;

  void SetUp() override {
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
    fs::create_directories(dir.path / "drm" / "card0-HDMI-A-1");
    std::ofstream(dir.path / "drm" / "card0-HDMI-A-1" / "status") << "connected\n";
    std::ofstream(dir.path / "drm" / "card0-HDMI-A-1" / "modes") << "1920x1080\n";
    WallEngine engine{[this] { return engineRunning; },
                      [] { return 18554; },
                      [] {
                        return RestreamCredentials{"viewer", "p@ss"};
                      },
                      [] { return 3; },
                      {},
                      {}};
    WallRendererOptions options;
    options.documentPath = dir.path / "state" / "wall.json";
    options.rendererPath = (dir.path / "no-such-renderer").string();
    options.sysfsRoot = dir.path / "drm";
    renderer = std::make_unique<WallRenderer>(
        io.get_executor(), [] { return std::vector<nv::Camera>{camera("c1")}; }, repo, engine, options);
    nv::HubWall wall;
    wall.id = "w";
    wall.output = "HDMI-A-1";
    nv::HubWallTile tile;
    tile.cameraId = "c1";
    wall.tiles = {tile};
    repo.save({wall});
  }
  void TearDown() override { nv::setCoreLog({}); }
  void refresh() {
    test::runOn(io, [this]() -> boost::asio::awaitable<bool> {
      co_await renderer->refresh();
      co_return true;
    }());
  }
  int count(std::string_view text) {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(WallRendererTest, WithoutTheEngineTheDocumentIsWrittenOnceAndNothingStarts) {
  for (int i = 0; i < 3; ++i) refresh();
  auto doc = nlohmann::json::parse(std::ifstream(dir.path / "state" / "wall.json"));
  EXPECT_EQ(doc["output"], "HDMI-A-1");
  EXPECT_EQ(doc["tiles"][0]["url"], "rtsp://viewer:p%40ss@127.0.0.1:18554/c1_sub");
  EXPECT_FALSE(doc.contains("engine"));
  // Nothing changed between the refreshes: the file was written once, not every second.
  EXPECT_EQ(renderer->documentWrites(), 1);
  EXPECT_EQ(count("wall renderer"), 0);
  // A file that went away is written again.
  fs::remove(dir.path / "state" / "wall.json");
  refresh();
  EXPECT_EQ(renderer->documentWrites(), 2);
}

TEST_F(WallRendererTest, AProgramThatCannotRunBacksOffAndTheDocumentStillFollowsChanges) {
  engineRunning = true;
  refresh();
  EXPECT_EQ(count("wall renderer could not start: "), 1);
  refresh();  // within the backoff: no second attempt
  EXPECT_EQ(count("wall renderer could not start: "), 1);
  EXPECT_EQ(renderer->documentWrites(), 1);
  auto doc = nlohmann::json::parse(std::ifstream(dir.path / "state" / "wall.json"));
  EXPECT_EQ(doc["engine"], 3);
  repo.setDebugOverlay(true);
  EXPECT_EQ(renderer->rendererEnvironment(), (std::vector<std::string>{"NVWALL_DEBUG=1"}));
  nv::HubWall moved = repo.walls().front();
  moved.tiles.push_back(moved.tiles.front());
  repo.save({moved});
  refresh();
  EXPECT_EQ(renderer->documentWrites(), 2);
  EXPECT_FALSE(renderer->rendering());
}

TEST_F(WallRendererTest, RestreamOfALens) {
  nv::Camera c = camera("c2");
  c.streams[0].sourceToken = "lens2";
  c.streams[1].sourceToken = "lens1";
  EXPECT_EQ(renderer->restreamFor(c, "main", std::string("lens1")), "rtsp://viewer:p%40ss@127.0.0.1:18554/c2_sub");
  EXPECT_EQ(renderer->restreamFor(c, "sub", std::string("nope")), "rtsp://viewer:p%40ss@127.0.0.1:18554/c2_sub");
  EXPECT_EQ(renderer->restreamFor(c, "main"), "rtsp://viewer:p%40ss@127.0.0.1:18554/c2_main");
  EXPECT_FALSE(renderer->restreamFor(nv::Camera{}, "main"));
}

}  // namespace
}  // namespace kep

namespace kep {
namespace {

// A wall whose inputs the test turns one by one: cameras with a revision, the engine, its API, the measurer.
class WallInputsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path / "state");
  WallRepository repo{*db};
  boost::asio::io_context io;
  std::vector<std::string> lines;
  std::vector<nv::Camera> cameras;
  std::uint64_t camerasRevision = 1;
  bool engineRunning = true;
  int starts = 1;
  int rtspPort = 18554;
  RestreamCredentials account{"viewer", "p@ss"};
  bool engineTakes = true;
  std::vector<std::string> engineCalls;
  std::map<std::string, ProbedStream> sizes;  // what the measurer reads per URL
  std::vector<std::string> probed;
  std::string language = "en";
  HostKnobs hostKnobs;
  std::set<std::string> recording, refused;
  std::vector<std::tuple<std::string, std::string, int, int>> found;
  std::unique_ptr<WallRenderer> renderer;

  void SetUp() override {
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
    screen("1920x1080");
    nv::Camera c = camera("c1");
    c.streams[0].width = 3840;
    c.streams[0].height = 2160;
    c.streams[1].width = 1920;
    c.streams[1].height = 1080;
    cameras = {c};
    WallEngine engine{[this] { return engineRunning; },
                      [this] { return rtspPort; },
                      [this] { return account; },
                      [this] { return starts; },
                      [this](std::string name, std::string source) -> boost::asio::awaitable<bool> {
                        engineCalls.push_back("PUT " + name + " " + source);
                        co_return engineTakes;
                      },
                      [this](std::string name) -> boost::asio::awaitable<bool> {
                        engineCalls.push_back("DELETE " + name);
                        co_return true;
                      }};
    WallRendererOptions options;
    options.documentPath = dir.path / "state" / "wall.json";
    options.rendererPath = (dir.path / "no-such-renderer").string();
    options.sysfsRoot = dir.path / "drm";
    options.downscale = true;
    options.measurer = [this](std::string url,
                              std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<ProbedStream>> {
      probed.push_back(url);
      auto it = sizes.find(url);
      co_return it == sizes.end() ? std::nullopt : std::optional<ProbedStream>(it->second);
    };
    options.profiles = [] {
      nv::StreamProfile p;
      p.paths = {"/main", "/sub"};
      return std::vector<nv::StreamProfile>{p};
    };
    renderer = std::make_unique<WallRenderer>(
        io.get_executor(), [this] { return cameras; }, repo, engine, options);
    renderer->camerasRevision = [this] { return camerasRevision; };
    renderer->strings = [this] { return TvStrings::forLanguage(language); };
    renderer->knobs = [this] { return hostKnobs; };
    renderer->isRecording = [this](const std::string& id) { return recording.contains(id); };
    renderer->signInRefused = [this](const nv::Camera& c) { return refused.contains(c.id()); };
    renderer->observeLiveStreams = {};
    renderer->onRealSubstream = [this](const std::string& id, const std::string& url, int w, int h) {
      found.emplace_back(id, url, w, h);
    };
    wall({tile("sub", 0.25)});
  }
  void TearDown() override { nv::setCoreLog({}); }

  void screen(const std::string& mode) {
    fs::create_directories(dir.path / "drm" / "card0-HDMI-A-1");
    std::ofstream(dir.path / "drm" / "card0-HDMI-A-1" / "status") << "connected\n";
    std::ofstream(dir.path / "drm" / "card0-HDMI-A-1" / "modes") << mode << "\n";
  }
  static nv::HubWallTile tile(const std::string& stream, double size, std::optional<std::string> lens = {}) {
    nv::HubWallTile t;
    t.cameraId = "c1";
    t.stream = stream;
    t.w = t.h = size;
    t.lens = std::move(lens);
    return t;
  }
  void wall(std::vector<nv::HubWallTile> tiles) {
    nv::HubWall w;
    w.id = "w";
    w.output = "HDMI-A-1";
    w.tiles = std::move(tiles);
    repo.save({w});
  }
  // A refresh, then whatever it started in the background (the engine's answers, a measuring pass).
  void refresh() {
    test::runOn(io, [this]() -> boost::asio::awaitable<bool> {
      co_await renderer->refresh();
      co_return true;
    }());
    io.restart();
    while (io.poll() > 0) {
    }
  }
  nlohmann::json document() { return nlohmann::json::parse(std::ifstream(dir.path / "state" / "wall.json")); }
  std::string url(std::size_t i = 0) { return document()["tiles"][i]["url"]; }
  int count(std::string_view text) {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

constexpr const char* kRestream = "rtsp://viewer:p%40ss@127.0.0.1:18554/c1_sub";
constexpr const char* kDownscaled = "rtsp://viewer:p%40ss@127.0.0.1:18554/wall_c1";

TEST_F(WallInputsTest, TheDocumentIsKeptWhileNothingChangesAndEveryInputReachesIt) {
  refresh();
  const auto builds = renderer->documentBuilds();
  for (int i = 0; i < 3; ++i) refresh();
  EXPECT_EQ(renderer->documentBuilds(), builds);
  EXPECT_EQ(renderer->documentWrites(), 1);

  struct Case {
    const char* input;
    std::function<void()> change;
    std::function<bool(const nlohmann::json&)> seen;
  } cases[] = {
      {"walls",
       [&] {
         wall({tile("sub", 0.25), tile("main", 0.5)});
       },
       [](const nlohmann::json& d) { return d["tiles"].size() == 2; }},
      {"cameras",
       [&] {
         cameras[0].name = "Garden";
         ++camerasRevision;
       },
       [](const nlohmann::json& d) { return d["tiles"][0]["name"] == "Garden"; }},
      {"screens", [&] { screen("3840x2160"); },
       [](const nlohmann::json& d) { return d["tiles"][1]["url"] == "rtsp://viewer:p%40ss@127.0.0.1:18554/c1_main"; }},
      {"engine starts", [&] { ++starts; }, [&](const nlohmann::json& d) { return d["engine"] == starts; }},
      {"engine state", [&] { engineRunning = false; }, [](const nlohmann::json& d) { return !d.contains("engine"); }},
      {"restream account", [&] { account.password = "new"; },
       [](const nlohmann::json& d) { return d["tiles"][0]["url"] == "rtsp://viewer:new@127.0.0.1:18554/c1_sub"; }},
      {"rtsp port", [&] { rtspPort = 18555; },
       [](const nlohmann::json& d) { return d["tiles"][0]["url"] == "rtsp://viewer:new@127.0.0.1:18555/c1_sub"; }},
      {"language", [&] { language = "de"; }, [](const nlohmann::json& d) { return d["locale"] == "de_DE"; }},
      {"knobs", [&] { hostKnobs.wallOversizeFactor = 1; },
       [](const nlohmann::json& d) { return d["tiles"][0]["url"] == "rtsp://viewer:new@127.0.0.1:18555/wall_c1"; }},
      {"recording", [&] { recording.insert("c1"); },
       [](const nlohmann::json& d) { return d["state"]["c1"]["recording"] == true; }},
      {"sign-in hold", [&] { refused.insert("c1"); },
       [](const nlohmann::json& d) { return d["state"]["c1"]["link"] == "signInRefused"; }},
      {"motion", [&] { renderer->noteMotion("c1"); },
       [](const nlohmann::json& d) { return d["state"]["c1"]["motion"] == true; }},
  };
  for (const auto& c : cases) {
    c.change();
    refresh();
    EXPECT_TRUE(c.seen(document())) << c.input << ": " << document().dump();
  }
}

TEST_F(WallInputsTest, AMeasurementThatChangesATileReachesTheDocument) {
  cameras[0].streams[1].width = 640;  // advertised small, sends 1920 x 1080
  cameras[0].streams[1].height = 360;
  ++camerasRevision;
  sizes[kRestream] = ProbedStream{"h264", 1920, 1080};
  refresh();  // the document as configured, then the measuring pass
  EXPECT_EQ(probed.front(), kRestream);
  EXPECT_EQ(count("wall: measuring Porch changed its tile (1920x1080), now rtsp://"), 1);
  for (const auto& l : lines) EXPECT_EQ(l.find("p%40ss"), std::string::npos) << l;
  EXPECT_EQ(count("wall: no renderer running, the change waits for its start"), 1);
  refresh();
  EXPECT_EQ(url(), kDownscaled);
  // Measured once: later passes neither probe it again nor start.
  const auto probes = probed.size();
  refresh();
  EXPECT_EQ(probed.size(), probes);
}

TEST_F(WallInputsTest, DownscaledStreamsAreAskedOnceAgainAfterARefusalOrAnEngineStartAndRetired) {
  refresh();
  EXPECT_EQ(url(), kDownscaled);
  const std::string put =
      "PUT wall_c1 ffmpeg:rtsp://127.0.0.1:18554/c1_sub#video=h264#hardware#width=480#height=270#raw=-r 12";
  refresh();
  EXPECT_EQ(engineCalls, std::vector<std::string>{put});
  ++starts;  // the engine forgot it
  refresh();
  EXPECT_EQ(std::count(engineCalls.begin(), engineCalls.end(), put), 2);
  engineTakes = false;
  ++starts;
  refresh();
  EXPECT_EQ(count("wall: the engine refused downscaled stream wall_c1; the next document asks again"), 1);
  engineTakes = true;
  refresh();
  EXPECT_EQ(std::count(engineCalls.begin(), engineCalls.end(), put), 4);
  EXPECT_EQ(renderer->registeredDownscaled(), std::set<std::string>{"wall_c1"});
  repo.save({});
  refresh();
  EXPECT_EQ(engineCalls.back(), "DELETE wall_c1");
  EXPECT_EQ(count("wall: retired downscaled stream wall_c1"), 1);
  EXPECT_TRUE(renderer->registeredDownscaled().empty());
}

TEST_F(WallInputsTest, WithoutDownscalingAnOversizedSourcePlaysUnchanged) {
  WallRendererOptions options;
  options.documentPath = dir.path / "state" / "wall.json";
  options.sysfsRoot = dir.path / "drm";
  options.downscale = false;
  WallRenderer plain(
      io.get_executor(), [this] { return cameras; }, repo, WallEngine{}, options);
  EXPECT_EQ(plain.tileUrl(cameras[0], "sub", 480, 270, std::nullopt), plain.restreamFor(cameras[0], "sub"));
}

TEST_F(WallInputsTest, ASubstreamOfAtMostHalfTheAreaIsFoundOnceAndPlayedBySubTilesWithoutALens) {
  struct Case {
    int w, h;
    bool accepted;
  } cases[] = {{1440, 720, true}, {1442, 720, false}};
  for (const auto& c : cases) {
    SetUp();
    found.clear();
    probed.clear();
    lines.clear();
    const std::string candidate = "rtsp://admin:pw@10.0.0.7:554/h264/ch1/sub/av_stream";
    sizes = {{kRestream, ProbedStream{"h264", 1920, 1080}}, {candidate, ProbedStream{"h264", c.w, c.h}}};
    refresh();
    // The sub stream, then the candidates up to the one taken: 13 fixed paths and the database's "/sub".
    EXPECT_EQ(probed.size(), c.accepted ? 2u : 1u + 14u) << c.w;
    if (c.accepted) {
      EXPECT_EQ(found, (std::vector<std::tuple<std::string, std::string, int, int>>{{"c1", candidate, 1440, 720}}));
      EXPECT_EQ(count("wall: Porch has a real substream at /h264/ch1/sub/av_stream (1440x720, advertised 1920x1080)"),
                1);
      EXPECT_EQ(renderer->tileUrl(cameras[0], "sub", 480, 270, std::nullopt), candidate);
      EXPECT_EQ(renderer->tileUrl(cameras[0], "sub", 480, 270, std::string("vs1")), kDownscaled);
      EXPECT_NE(renderer->tileUrl(cameras[0], "main", 480, 270, std::nullopt), candidate);
    } else {
      EXPECT_TRUE(found.empty());
      EXPECT_EQ(count("wall: no smaller substream found for Porch"), 1);
      EXPECT_EQ(renderer->tileUrl(cameras[0], "sub", 480, 270, std::nullopt), kDownscaled);
    }
    // Examined once: a later measurement does not search again.
    const auto probes = probed.size();
    test::runOn(io, [this]() -> boost::asio::awaitable<bool> {
      co_await renderer->findRealSubstream(cameras[0], 10, 10);
      co_return true;
    }());
    EXPECT_EQ(probed.size(), probes);
  }
}

TEST_F(WallInputsTest, ACameraWhoseFirstStreamHasNoUserNameIsExaminedWithoutAProbe) {
  cameras[0].streams[0].url = "rtsp://10.0.0.7/main";
  ++camerasRevision;
  sizes[kRestream] = ProbedStream{"h264", 1920, 1080};
  refresh();
  EXPECT_EQ(probed, std::vector<std::string>{kRestream});
  EXPECT_EQ(count("substream"), 0);
}

TEST_F(WallInputsTest, OneUrlIsProbedOnceAtATime) {
  int runs = 0;
  boost::asio::steady_timer gate(io, boost::asio::steady_timer::time_point::max());
  WallRendererOptions options;
  options.documentPath = dir.path / "state" / "wall.json";
  options.sysfsRoot = dir.path / "drm";
  options.measurer = [&](std::string,
                         std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<ProbedStream>> {
    ++runs;
    co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ProbedStream{"h264", 640, 360};
  };
  WallRenderer r(
      io.get_executor(), [this] { return cameras; }, repo, WallEngine{}, options);
  std::vector<std::optional<ProbedStream>> got;
  for (int i = 0; i < 2; ++i)
    boost::asio::co_spawn(io, r.probe("rtsp://127.0.0.1:1/x"),
                          [&](std::exception_ptr, std::optional<ProbedStream> p) { got.push_back(p); });
  io.restart();
  io.poll();
  gate.cancel();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(got, (std::vector<std::optional<ProbedStream>>(2, ProbedStream{"h264", 640, 360})));
}

}  // namespace
}  // namespace kep
