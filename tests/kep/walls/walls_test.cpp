#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "state/hub_database.h"
#include "state/hub_settings.h"
#include "walls/tv_strings.h"
#include "walls/wall_document.h"
#include "walls/wall_health.h"
#include "walls/wall_repository.h"
#include "walls/wall_screens.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kep-walls-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

nv::HubWall wall(std::string id, std::optional<std::string> output, std::vector<std::string> cameras = {}) {
  nv::HubWall w;
  w.id = std::move(id);
  w.output = std::move(output);
  for (auto& c : cameras) {
    nv::HubWallTile t;
    t.cameraId = c;
    w.tiles.push_back(t);
  }
  return w;
}

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(TvStrings, UnknownLanguagesAreEnglishAndLabelsFollowTheLanguage) {
  for (const char* code : {"pt", "", "DE"}) EXPECT_EQ(TvStrings::forLanguage(code).language(), "en") << code;
  EXPECT_TRUE(TvStrings::forLanguage("en").labels().empty());
  const Json de = TvStrings::forLanguage("de").labels();
  EXPECT_EQ(de["locale"], "de_DE");
  ASSERT_EQ(de["labels"].size(), 5u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : de["labels"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"reconnecting", "noSignal", "signInRefused", "scanPrompt", "clock"}));
  EXPECT_EQ(de["labels"]["clock"], "%a, %-d. %b  ·  %H:%M:%S");
  // Every language has every text, and every clock keeps two blanks on each side of the middle dot.
  for (const auto& code : TvStrings::languages()) {
    const TvStrings s = TvStrings::forLanguage(code);
    for (const char* key : {"tvWallReconnecting", "tvCardScanBody", "tvCardWakeBody", "tvCardSetupBodyBrowser"})
      EXPECT_FALSE(s.lookup(key).empty()) << code << " " << key;
    EXPECT_NE(s.lookup("tvClockPattern").find("  ·  "), std::string::npos) << code;
  }
  EXPECT_EQ(TvStrings::forLanguage("ko").lookup("tvClockPattern"), "%-m월 %-d일 (%a)  ·  %H:%M:%S");
}

class WallRepositoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path);
  WallRepository repo{*db};
};

TEST_F(WallRepositoryTest, EmptyTableAndRoundTrip) {
  EXPECT_TRUE(repo.walls().empty());
  EXPECT_TRUE(repo.takenDown().empty());
  EXPECT_FALSE(repo.debugOverlay());
  repo.save({});
  EXPECT_EQ(readHubSetting(*db, "walls"), "[]");
  repo.save({wall("a", "HDMI-A-1", {"cam"}), wall("b", std::nullopt)});
  ASSERT_EQ(repo.walls().size(), 2u);
  EXPECT_EQ(repo.byId("a")->output, "HDMI-A-1");
  writeHubSetting(*db, "wall_debug_overlay", "true");
  EXPECT_FALSE(repo.debugOverlay());
  repo.setDebugOverlay(true);
  EXPECT_TRUE(repo.debugOverlay());
}

TEST_F(WallRepositoryTest, TakenDownIsSortedAndUnchangedSetsAreNotWritten) {
  repo.setTakenDown("b", true);
  repo.setTakenDown("a", true);
  EXPECT_EQ(readHubSetting(*db, "walls_taken_down"), R"(["a","b"])");
  // A value no writer of ours would store shows that an unchanged set is left alone.
  writeHubSetting(*db, "walls_taken_down", R"(["b","a",7])");
  repo.setTakenDown("a", true);
  repo.setTakenDown("zz", false);
  EXPECT_EQ(readHubSetting(*db, "walls_taken_down"), R"(["b","a",7])");
  EXPECT_TRUE(repo.takenDown().contains("7"));
  repo.save({wall("a", std::nullopt), wall("c", std::nullopt)});
  EXPECT_EQ(repo.standingWalls().size(), 1u);
}

TEST_F(WallRepositoryTest, DuplicatesAndDamagedElements) {
  writeHubSetting(*db, "walls",
                  R"([{"id":"x","output":"DP-1","tiles":[]},{"id":""},7,{"id":"x","tiles":[]},)"
                  R"({"id":"y","tiles":"no"}])");
  auto all = repo.walls();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(repo.byId("x")->output, "DP-1");
  repo.setTakenDown("x", true);
  repo.remove("x");
  EXPECT_TRUE(repo.walls().empty());
  EXPECT_TRUE(repo.takenDown().empty());
}

TEST_F(WallRepositoryTest, StoredValuesThatAreNotJsonReadAsEmpty) {
  writeHubSetting(*db, "walls", "{");
  writeHubSetting(*db, "walls_taken_down", "[");
  EXPECT_TRUE(repo.walls().empty());
  EXPECT_TRUE(repo.standingWalls().empty());
  EXPECT_TRUE(repo.takenDown().empty());
  repo.save({wall("a", std::nullopt)});
  EXPECT_EQ(repo.walls().size(), 1u);
}

TEST(SysfsScreens, ReadsConnectorsModesAndSizes) {
  TempDir dir;
  EXPECT_TRUE(SysfsScreens(dir.path / "missing").outputs().empty());
  EXPECT_EQ(SysfsScreens(dir.path / "missing").screenSize("HDMI-A-1"), (ScreenSize{3840, 2160}));
  put(dir.path / "card0-HDMI-A-2/status", "connected\n");
  put(dir.path / "card0-HDMI-A-2/modes", "1920x1080i\n");
  put(dir.path / "card0-DP-1/status", "connected\n");
  put(dir.path / "card0-DP-1/modes", "\n1280x720\n");
  put(dir.path / "card0-HDMI-A-1/status", "connected");
  put(dir.path / "card0-HDMI-A-1/modes", "1280x720\n1920x1080\n");
  put(dir.path / "card0-DP-2/status", "disconnected\n");
  put(dir.path / "version", "");
  SysfsScreens screens(dir.path);
  EXPECT_EQ(screens.outputs(), (std::vector<std::string>{"DP-1", "HDMI-A-1", "HDMI-A-2"}));
  auto modes = screens.modes();
  ASSERT_EQ(modes.size(), 2u);  // DP-1's first line is empty
  EXPECT_EQ(screens.screenSize("HDMI-A-1"), (ScreenSize{1280, 720}));
  // An interlaced mode does not parse: the first parsable screen's size stands in.
  EXPECT_EQ(screens.screenSize("HDMI-A-2"), (ScreenSize{1280, 720}));
  EXPECT_FALSE(parseMode("1920x1080x2"));
}

TEST(Screens, LastDrawnOutput) {
  TempDir dir;
  const fs::path doc = dir.path / "wall.json";
  EXPECT_FALSE(lastDrawnOutput(doc));
  for (const char* bad : {R"({"output":""})", "{", R"(["HDMI-A-1"])", R"({"output":7})"}) {
    put(dir.path / "wall-screen.json", bad);
    EXPECT_FALSE(lastDrawnOutput(doc)) << bad;
  }
  put(dir.path / "wall-screen.json", R"({"output":"HDMI-A-1","mode":"1920x1080"})");
  EXPECT_EQ(lastDrawnOutput(doc), "HDMI-A-1");
}

TEST(Screens, Placements) {
  const std::vector<std::string> connected{"DP-1", "HDMI-A-1"};
  const auto a = wall("a", "HDMI-A-1"), b = wall("b", "HDMI-A-1"), c = wall("c", "HDMI-A-2");
  const auto s = wall("s", std::nullopt);
  auto placed = pairScreens(connected, {s}, {}, {a, b, c, s});
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].wall.id, "a");
  // A busy output counts as present although its connector reports nothing.
  placed = pairScreens(connected, {s}, {"HDMI-A-2"}, {a, b, c, s});
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[1].wall.id, "c");
  placed = pairScreens(connected, {s}, {}, {c, s});
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].output, "DP-1");
  EXPECT_EQ(placed[0].wall.id, "s");
  EXPECT_TRUE(pairScreens(connected, {}, {}, {c}).empty());

  EXPECT_EQ(pickForStart(connected, {c, s}, {s})->output, "DP-1");
  EXPECT_FALSE(pickForStart({}, {a}, {a}));
  EXPECT_FALSE(firstConnectedWall(connected, {c, s}));
  EXPECT_EQ(pickWhileDrawing({s, c}, {s})->output, "HDMI-A-2");
  EXPECT_EQ(pickWhileDrawing({s}, {s})->output, "");
  EXPECT_FALSE(pickWhileDrawing({s}, {}));
}

DocumentSources sources(std::vector<nv::Camera> cameras) {
  DocumentSources s;
  s.cameras = std::move(cameras);
  s.tileUrl = [](const nv::Camera& c, const nv::HubWallTile&, int, int) -> std::optional<std::string> {
    return "rtsp://127.0.0.1:8554/" + c.id();
  };
  s.cameraState = [](const nv::Camera&) { return Json{{"link", "ok"}, {"motion", false}, {"recording", false}}; };
  return s;
}

nv::Camera camera(std::string ip) {
  nv::Camera c;
  c.ip = ip;
  c.name = "Cam " + ip;
  c.videoFit = nv::VideoFit::fill;
  return c;
}

TEST(WallDocument, ScreenDocumentsAndLayoutComparison) {
  auto s = sources({camera("10.0.0.1")});
  auto w = wall("a", "HDMI-A-1", {"10.0.0.1", "10.0.0.1", "10.0.0.9"});
  w.tiles[1].fit = "fit";
  Json doc = screenDocument(w, "HDMI-A-1", s);
  ASSERT_EQ(doc["tiles"].size(), 2u);
  EXPECT_EQ(doc["state"].size(), 1u);
  EXPECT_EQ(doc["tiles"][0]["fit"], "fill");
  EXPECT_EQ(doc["tiles"][1]["fit"], "fit");
  EXPECT_FALSE(doc.contains("engine"));
  EXPECT_FALSE(doc.contains("labels"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["tiles"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cameraId", "name", "ip", "url", "x", "y", "w", "h", "fit"}));

  // Moving the wall to another screen, or a change of state or engine, is no layout change; a tile is.
  const std::string before = doc.dump();
  s.engineStarts = 2;
  s.cameraState = [](const nv::Camera&) { return Json{{"link", "ok"}, {"motion", false}, {"recording", true}}; };
  const std::string moved = screenDocument(w, "DP-1", s).dump();
  EXPECT_TRUE(sameLayout(before, moved));
  EXPECT_EQ(Json::parse(moved)["engine"], 2);
  w.tiles.push_back(w.tiles[0]);
  EXPECT_FALSE(sameLayout(before, screenDocument(w, "HDMI-A-1", s).dump()));
  EXPECT_EQ(documentTileCount(""), 0u);
  EXPECT_TRUE(documentOutputs("").empty());
  EXPECT_EQ(documentOutputs(before), (std::set<std::string>{"HDMI-A-1"}));
}

TEST(WallDocument, MultiScreenAndCardDocuments) {
  auto s = sources({camera("10.0.0.1"), camera("10.0.0.2")});
  s.labels = TvStrings::forLanguage("fr").labels();
  const std::string text = multiScreenDocument(
      {{"HDMI-A-1", wall("a", "HDMI-A-1", {"10.0.0.1"})}, {"DP-1", wall("b", "DP-1", {"10.0.0.1", "10.0.0.2"})}}, s);
  Json doc = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"screens", "state", "labels", "locale"}));
  EXPECT_EQ(doc["state"].size(), 2u);
  EXPECT_EQ(documentTileCount(text), 3u);
  EXPECT_EQ(documentOutputs(text), (std::set<std::string>{"DP-1", "HDMI-A-1"}));

  TvCard card;
  card.body = "body";
  card.url = "https://10.0.0.5:7443";
  const Json woken = Json::parse(cardDocument(card, "HDMI-A-1", true, true, Json::object()));
  EXPECT_EQ(woken["wake"], true);
  EXPECT_EQ(woken["setup"]["busy"], true);
  EXPECT_FALSE(woken["setup"].contains("subtitle"));
  const Json plain = Json::parse(cardDocument(card, "HDMI-A-1", false, false, Json::object()));
  EXPECT_FALSE(plain.contains("wake"));
  EXPECT_FALSE(plain["setup"].contains("busy"));
}

TEST(WallDocument, WrittenOwnerOnlyOverAStaleNewFile) {
  TempDir dir;
  const fs::path doc = dir.path / "wall.json";
  // A ".new" left by an earlier run with open modes must not carry them into the new document.
  put(dir.path / "wall.json.new", "stale");
  ::chmod((dir.path / "wall.json.new").c_str(), 0644);
  const mode_t old = ::umask(0);
  writeDocument(doc, R"({"tiles":[]})");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path / "wall.json.new"));
  std::ifstream in(doc);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"tiles":[]})");
  EXPECT_THROW(writeDocument(dir.path / "missing" / "wall.json", "{}"), std::system_error);
}

TEST(WallHealth, ReportsAndTheirVerdicts) {
  using namespace std::chrono;
  const auto now = system_clock::time_point(seconds(1'700'000'000));
  auto report = [](Json j) { return WallHealthReport::fromJson(nlohmann::json::parse(j.dump())); };
  Json base = {{"at", 1'700'000'000}, {"windowSeconds", 10}, {"composites", 25}, {"tiles", 12}, {"renderMs", 500}};
  auto r = report(base);
  ASSERT_TRUE(r);
  Json j = r->toJson(9, "generic");
  EXPECT_EQ(j["fps"], 2.5);
  EXPECT_EQ(j["decoder"], "?");
  EXPECT_EQ(j["overCapacity"], true);
  EXPECT_EQ(j["struggling"], false);
  EXPECT_FALSE(j.contains("screens"));

  Json slow = base;
  slow["tiles"] = 4;
  slow["renderMs"] = 200;
  slow["windowSeconds"] = 3;
  slow["composites"] = 10;
  slow["screens"] =
      Json::array({Json{{"output", "HDMI-A-1"}, {"composites", 10}, {"failed", "yes"}}, Json{{"tiles", 1}}});
  j = report(slow)->toJson(std::nullopt, "generic");
  EXPECT_EQ(j["overCapacity"], false);
  EXPECT_EQ(j["struggling"], true);
  EXPECT_FALSE(j.contains("expectedTiles"));
  EXPECT_EQ(j["fps"], 3.3);
  ASSERT_EQ(j["screens"].size(), 1u);
  EXPECT_EQ(j["screens"][0]["fps"], 3.33);
  EXPECT_FALSE(j["screens"][0].contains("failed"));

  Json zero = base;
  zero["windowSeconds"] = 0;
  EXPECT_EQ(report(zero)->toJson(std::nullopt, "")["fps"], 0.0);
  Json floatAt = base;
  floatAt["at"] = 1700000000.5;
  EXPECT_FALSE(report(floatAt));
  Json missing = base;
  missing.erase("renderMs");
  EXPECT_FALSE(report(missing));

  TempDir dir;
  for (auto [age, fresh] : {std::pair{59, true}, std::pair{61, false}, std::pair{-30, true}}) {
    Json file = base;
    file["at"] = 1'700'000'000 - age;
    put(dir.path / "wall-health.json", file.dump());
    EXPECT_EQ(readWallHealth(dir.path / "wall.json", now).has_value(), fresh) << age;
  }
  put(dir.path / "wall-health.json", "{");
  EXPECT_FALSE(readWallHealth(dir.path / "wall.json", now));
}

// Health reads the report through a watch that parses the file again only when it changed.
TEST(WallHealth, TheWatchFollowsTheFileAndJudgesAgeAtEveryAsk) {
  using namespace std::chrono;
  const auto at = system_clock::time_point(seconds(1'700'000'000));
  auto body = [](int composites) {
    return Json{{"at", 1'700'000'000}, {"windowSeconds", 10}, {"composites", composites}, {"tiles", 1}, {"renderMs", 5}}
        .dump();
  };
  TempDir dir;
  const auto doc = dir.path / "wall.json";
  const auto file = dir.path / "wall-health.json";
  WallHealthFile watch;
  EXPECT_FALSE(watch.read(doc, at));  // no report yet
  put(file, body(10));
  ASSERT_TRUE(watch.read(doc, at));
  EXPECT_EQ(watch.read(doc, at)->composites, 10);
  EXPECT_FALSE(watch.read(doc, at + seconds(61)));  // the same file, grown old
  // Replaced as the renderer does it: written beside, then renamed over.
  put(dir.path / "wall-health.json.tmp", body(20));
  fs::rename(dir.path / "wall-health.json.tmp", file);
  EXPECT_EQ(watch.read(doc, at)->composites, 20);
  put(file, body(300));  // rewritten in place, longer
  EXPECT_EQ(watch.read(doc, at)->composites, 300);
  put(file, "{");
  EXPECT_FALSE(watch.read(doc, at));
  fs::remove(file);
  EXPECT_FALSE(watch.read(doc, at));
}

}  // namespace
}  // namespace kep
