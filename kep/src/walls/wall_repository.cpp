/*
 * Turns two JSON arrays in the hub's settings table into wall lists and back. Reads go through
 * readJson, where a missing or broken value ends up as an empty list, and a change rewrites the
 * whole stored array. Walls and the ids taken down sit under separate keys, and standingWalls
 * joins them at read time. Between calls the object keeps its log-once flags and what revision()
 * needs to notice a commit.
 */
#include "walls/wall_repository.h"

#include "nv_core/logging.h"
#include "state/hub_settings.h"

namespace kep {

using Json = nlohmann::ordered_json;

std::optional<Json> WallRepository::readJson(std::string_view key, bool& loggedBroken) {
  auto text = readHubSetting(db_, key);
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) {
    if (!loggedBroken)
      nv::coreLog("walls: the stored " + std::string(key) + " is not JSON; read as empty until it is saved again");
    loggedBroken = true;
    return std::nullopt;
  }
  loggedBroken = false;
  return j;
}

std::vector<nv::HubWall> WallRepository::walls() {
  std::vector<nv::HubWall> out;
  auto j = readJson("walls", loggedBrokenWalls_);
  if (!j || !j->is_array()) return out;
  for (const auto& element : *j) {
    // A wall whose tiles are not a list is skipped alone; the others still show.
    try {
      if (auto wall = nv::HubWall::fromJson(element)) out.push_back(std::move(*wall));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::set<std::string> WallRepository::takenDown() {
  std::set<std::string> out;
  auto j = readJson("walls_taken_down", loggedBrokenTakenDown_);
  if (!j || !j->is_array()) return out;
  // An element that is not a string is kept as its JSON text, so a stored 7 matches the id "7".
  for (const auto& element : *j) out.insert(element.is_string() ? element.get<std::string>() : element.dump());
  return out;
}

std::vector<nv::HubWall> WallRepository::standingWalls() {
  const auto down = takenDown();
  std::vector<nv::HubWall> out;
  for (auto& wall : walls())
    if (!down.contains(wall.id)) out.push_back(std::move(wall));
  return out;
}

void WallRepository::setTakenDown(const std::string& id, bool down) {
  auto set = takenDown();
  const bool changed = down ? set.insert(id).second : set.erase(id) > 0;
  // Asking for the state an id already has writes nothing, so it makes no commit that would move
  // revision().
  if (!changed) return;
  // std::set orders by code unit already.
  Json list = Json::array();
  for (const auto& s : set) list.push_back(s);
  writeHubSetting(db_, "walls_taken_down", list.dump());
}

void WallRepository::save(const std::vector<nv::HubWall>& walls) {
  Json list = Json::array();
  for (const auto& wall : walls) list.push_back(wall.toJson());
  writeHubSetting(db_, "walls", list.dump());
}

std::optional<nv::HubWall> WallRepository::byId(std::string_view id) {
  for (auto& wall : walls())
    if (wall.id == id) return std::move(wall);
  return std::nullopt;
}

void WallRepository::remove(const std::string& id) {
  auto list = walls();
  std::erase_if(list, [&](const nv::HubWall& w) { return w.id == id; });
  save(list);
  // Clears the mark too, or a later wall saved under the same id would start out taken down.
  setTakenDown(id, false);
}

bool WallRepository::debugOverlay() {
  return readHubSetting(db_, "wall_debug_overlay") == std::optional<std::string>("1");
}

std::uint64_t WallRepository::revision() {
  const ChangeMark mark = db_.changeMark();
  // The first call has no mark and returns 1, so a caller that starts from 0 sees a change.
  if (!mark_ || !(mark == *mark_)) {
    mark_ = mark;
    ++revision_;
  }
  return revision_;
}

void WallRepository::setDebugOverlay(bool on) { writeHubSetting(db_, "wall_debug_overlay", on ? "1" : "0"); }

}  // namespace kep
