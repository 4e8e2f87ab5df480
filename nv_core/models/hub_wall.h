#pragma once

// Wall documents: screen layouts of camera tiles, shared with the phone app and read leniently.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nv {

struct HubWallTile {
  std::string cameraId{};      // never empty
  std::string stream = "sub";  // "main" or "sub"
  double x = 0.0;              // left edge, top edge, width and height as fractions of the screen, each 0..1
  double y = 0.0;
  double w = 1.0;
  double h = 1.0;
  std::optional<std::string> lens{};  // the lens of a multi-lens camera
  std::optional<std::string> fit{};   // "fit", "fill" or "stretch"

  // None when the value is not an object or has no non-empty text cameraId; every other field is lenient.
  static std::optional<HubWallTile> fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;

  // lens and fit take no part.
  bool operator==(const HubWallTile& o) const noexcept {
    return cameraId == o.cameraId && stream == o.stream && x == o.x && y == o.y && w == o.w && h == o.h;
  }
};

struct HubWall {
  std::string id{};  // never empty
  std::optional<std::string> output{};
  std::optional<std::string> name{};
  std::vector<HubWallTile> tiles{};  // in drawing order

  // None when the value is not an object or has no non-empty text id; tiles that read as none are dropped.
  // A "tiles" that is present and not a list throws JsonTypeError.
  static std::optional<HubWall> fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;

  // name takes no part.
  bool operator==(const HubWall& o) const noexcept { return id == o.id && output == o.output && tiles == o.tiles; }
};

// A stored list of walls: anything but a list gives no walls; each wall that is refused or damaged is dropped
// alone (a damaged one with a log line), so one bad wall never hides the others.
std::vector<HubWall> readHubWalls(const nlohmann::ordered_json& list);

}  // namespace nv

template <>
struct std::hash<nv::HubWallTile> {
  std::size_t operator()(const nv::HubWallTile& t) const noexcept;
};
template <>
struct std::hash<nv::HubWall> {
  std::size_t operator()(const nv::HubWall& w) const noexcept;
};
