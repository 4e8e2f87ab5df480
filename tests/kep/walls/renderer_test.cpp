#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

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
    WallEngine engine{[this] { return engineRunning; }, [] { return 18554; },
                      [] { return RestreamCredentials{"viewer", "p@ss"}; }, [] { return 3; }};
    WallRendererOptions options;
    options.documentPath = dir.path / "state" / "wall.json";
    options.rendererPath = (dir.path / "no-such-renderer").string();
    options.sysfsRoot = dir.path / "drm";
    renderer = std::make_unique<WallRenderer>(io.get_executor(), [] { return std::vector<nv::Camera>{camera("c1")}; },
                                              repo, engine, options);
    nv::HubWall wall;
    wall.id = "w";
    wall.output = "HDMI-A-1";
    nv::HubWallTile tile;
    tile.cameraId = "c1";
    wall.tiles = {tile};
    repo.save({wall});
  }
  void TearDown() override { nv::setCoreLog({}); }
  void refresh() { test::runOn(io, [this]() -> boost::asio::awaitable<bool> {
    co_await renderer->refresh();
    co_return true;
  }()); }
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
  EXPECT_EQ(renderer->restreamFor(c, "main", std::string("lens1")),
            "rtsp://viewer:p%40ss@127.0.0.1:18554/c2_sub");
  EXPECT_EQ(renderer->restreamFor(c, "sub", std::string("nope")), "rtsp://viewer:p%40ss@127.0.0.1:18554/c2_sub");
  EXPECT_EQ(renderer->restreamFor(c, "main"), "rtsp://viewer:p%40ss@127.0.0.1:18554/c2_main");
  EXPECT_FALSE(renderer->restreamFor(nv::Camera{}, "main"));
}

}  // namespace
}  // namespace kep
