#include "nv_core/models/hub_wall.h"

#include "nv_core/logging.h"
#include "nv_core/models/hash_combine.h"
#include "nv_core/models/json_fields.h"

#include <algorithm>

namespace nv {

using detail::Json;

namespace {

std::optional<std::string> textOrNone(const Json& j, std::string_view key) {
  const Json* v = detail::member(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> nonEmptyText(const Json& j, std::string_view key) {
  auto t = textOrNone(j, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

double fraction(const Json& j, std::string_view key, double fallback) {
  const Json* v = detail::member(j, key);
  if (!v || !v->is_number()) return fallback;
  const double d = std::clamp(v->get<double>(), 0.0, 1.0);
  return d == 0.0 ? 0.0 : d;  // no negative zero
}

}  // namespace

std::optional<HubWallTile> HubWallTile::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto cameraId = nonEmptyText(j, "cameraId");
  if (!cameraId) return std::nullopt;
  HubWallTile t;
  t.cameraId = std::move(*cameraId);
  t.stream = textOrNone(j, "stream") == "main" ? "main" : "sub";
  t.x = fraction(j, "x", 0.0);
  t.y = fraction(j, "y", 0.0);
  t.w = fraction(j, "w", 1.0);
  t.h = fraction(j, "h", 1.0);
  t.lens = textOrNone(j, "lens");
  if (auto fit = textOrNone(j, "fit"); fit == "fit" || fit == "fill" || fit == "stretch") t.fit = fit;
  return t;
}

Json HubWallTile::toJson() const {
  Json j = Json::object();
  j["cameraId"] = cameraId;
  j["stream"] = stream;
  j["x"] = x;
  j["y"] = y;
  j["w"] = w;
  j["h"] = h;
  if (lens) j["lens"] = *lens;
  if (fit) j["fit"] = *fit;
  return j;
}

std::optional<HubWall> HubWall::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = nonEmptyText(j, "id");
  if (!id) return std::nullopt;
  HubWall wall;
  wall.id = std::move(*id);
  if (const Json* tiles = detail::member(j, "tiles")) {
    if (!tiles->is_array()) detail::typeError("tiles", "expected a list");
    for (const Json& entry : *tiles) {
      if (auto tile = HubWallTile::fromJson(entry)) wall.tiles.push_back(std::move(*tile));
    }
  }
  wall.output = textOrNone(j, "output");
  wall.name = textOrNone(j, "name");
  return wall;
}

Json HubWall::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  if (output) j["output"] = *output;
  if (name) j["name"] = *name;
  Json list = Json::array();
  for (const auto& t : tiles) list.push_back(t.toJson());
  j["tiles"] = std::move(list);
  return j;
}

std::vector<HubWall> readHubWalls(const Json& list) {
  std::vector<HubWall> walls;
  if (!list.is_array()) return walls;
  for (std::size_t i = 0; i < list.size(); ++i) {
    try {
      if (auto wall = HubWall::fromJson(list[i])) walls.push_back(std::move(*wall));
    } catch (const JsonTypeError& e) {
      coreLog("walls: skipped damaged wall " + std::to_string(i + 1) + ": " + e.what());
    }
  }
  return walls;
}

}  // namespace nv

std::size_t std::hash<nv::HubWallTile>::operator()(const nv::HubWallTile& t) const noexcept {
  return nv::detail::hashAll(t.cameraId, t.stream, t.x, t.y, t.w, t.h);
}

std::size_t std::hash<nv::HubWall>::operator()(const nv::HubWall& w) const noexcept {
  std::size_t tiles = 0;
  for (const auto& t : w.tiles) nv::detail::hashCombine(tiles, t);
  return nv::detail::hashAll(w.id, w.output, tiles);
}
