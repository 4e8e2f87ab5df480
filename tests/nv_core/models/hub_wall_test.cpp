/*
 * Checks how the layout of camera tiles on a hub's screen is read from JSON, written back and
 * compared. Tiles are read leniently inside a wall, and walls are read inside a list, so damage at
 * one level is kept from spoiling the level above. The list test installs a log function for the
 * whole process and removes it again.
 */
#include "nv_core/logging.h"
#include "nv_core/models/hub_wall.h"
#include "nv_core/models/model_error.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

using Json = nlohmann::ordered_json;

TEST(HubWallTile, ReadsLeniently) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Positions and sizes are held within 0 to 1, so 1.5 becomes 1.0 and -2 becomes 0.0. Each number
  // is held on its own: x 1.0 with w 0.5 is accepted. Values of the wrong type count as missing,
  // so x "0.5" reads as 0.0, and unknown stream words give "sub". A tile without a usable camera
  // id is refused.
  const Case cases[] = {
      {R"({"cameraId":"c1","x":1.5,"y":-2,"w":0.5})",
       R"({"cameraId":"c1","stream":"sub","x":1.0,"y":0.0,"w":0.5,"h":1.0})"},
      {R"({"cameraId":"c1","stream":"MAIN","fit":"cover","lens":7})",
       R"({"cameraId":"c1","stream":"sub","x":0.0,"y":0.0,"w":1.0,"h":1.0})"},
      {R"({"cameraId":"c1","stream":"main","x":"0.5","y":-0.0,"lens":"vs2","fit":"fill"})",
       R"({"cameraId":"c1","stream":"main","x":0.0,"y":0.0,"w":1.0,"h":1.0,"lens":"vs2","fit":"fill"})"},
      {R"({"cameraId":"","x":0})", nullptr},
      {R"({"cameraId":3})", nullptr},
      {R"("c1")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto tile = HubWallTile::fromJson(Json::parse(c.in));
    if (!c.out) {
      EXPECT_FALSE(tile);
      continue;
    }
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->toJson().dump(), c.out);
    // Negative zero equals zero in a comparison but prints as "-0.0", so the sign bit is checked
    // by itself.
    EXPECT_FALSE(std::signbit(tile->y));
  }
}

TEST(HubWall, ReadsAndWritesInOrder) {
  const char* doc = R"({"id":"w1","output":"HDMI-A-1","name":"Hall","tiles":[)"
                    R"({"cameraId":"a","stream":"main","x":0.0,"y":0.0,"w":0.5,"h":0.5},"junk",)"
                    R"({"cameraId":"b","stream":"sub","x":0.5,"y":0.0,"w":0.5,"h":0.5}]})";
  const auto wall = HubWall::fromJson(Json::parse(doc));
  ASSERT_TRUE(wall);
  // The text "junk" between the two tiles is skipped without failing the wall.
  ASSERT_EQ(wall->tiles.size(), 2u);
  EXPECT_EQ(wall->tiles[1].cameraId, "b");
  EXPECT_EQ(wall->toJson().dump(), R"({"id":"w1","output":"HDMI-A-1","name":"Hall","tiles":[)"
                                   R"({"cameraId":"a","stream":"main","x":0.0,"y":0.0,"w":0.5,"h":0.5},)"
                                   R"({"cameraId":"b","stream":"sub","x":0.5,"y":0.0,"w":0.5,"h":0.5}]})");
  const auto bare = HubWall::fromJson(Json::parse(R"({"id":"w2","output":4})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->toJson().dump(), R"({"id":"w2","tiles":[]})");
  EXPECT_FALSE(HubWall::fromJson(Json::parse(R"({"id":""})")));
  EXPECT_FALSE(HubWall::fromJson(Json::parse(R"({"tiles":[]})")));
  // A damaged tile is dropped, but a tiles value that is no list throws.
  EXPECT_THROW(HubWall::fromJson(Json::parse(R"({"id":"w3","tiles":{}})")), JsonTypeError);
}

TEST(HubWall, EqualityIgnoresNameLensAndFit) {
  auto a = *HubWall::fromJson(Json::parse(R"({"id":"w","name":"A","tiles":[{"cameraId":"c","lens":"1"}]})"));
  auto b = *HubWall::fromJson(Json::parse(R"({"id":"w","name":"B","tiles":[{"cameraId":"c","fit":"fit"}]})"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<HubWall>{}(a), std::hash<HubWall>{}(b));
  // Position, size and output do count for equality, unlike the fields that differ above.
  b.tiles[0].w = 0.5;
  EXPECT_NE(a, b);
  b = a;
  b.output = "HDMI-A-2";
  EXPECT_NE(a, b);
}

TEST(ReadHubWalls, ADamagedWallDropsOnlyItself) {
  std::vector<std::string> lines;
  setCoreLog([&](std::string_view line) { lines.emplace_back(line); });
  const auto walls = readHubWalls(Json::parse(R"([{"id":"a","tiles":[]},{"id":"b","tiles":"x"},7,{"id":"c"}])"));
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the log
  // function refers to the local vector.
  setCoreLog(nullptr);
  ASSERT_EQ(walls.size(), 2u);
  EXPECT_EQ(walls[0].id, "a");
  EXPECT_EQ(walls[1].id, "c");
  // Wall b throws while being read and is logged with its error. The 7 is skipped without a line,
  // so a single line is expected.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tiles: expected a list"), std::string::npos);
  EXPECT_TRUE(readHubWalls(Json::parse(R"({"id":"a"})")).empty());
}

}  // namespace
}  // namespace nv
