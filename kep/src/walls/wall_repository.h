#pragma once
// The television walls and the two wall settings, kept in the hub's settings table. No cache: every call reads
// or writes the table, so the next refresh sees a change at once.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nv_core/models/hub_wall.h"
#include "state/hub_database.h"

namespace kep {

class WallRepository {
 public:
  explicit WallRepository(HubDatabase& db) : db_(db) {}

  // A stored value that is not JSON is logged once (until a readable value is seen again) and reads as empty,
  // so that refreshes go on and a save can replace it.
  std::vector<nv::HubWall> walls();
  std::vector<nv::HubWall> standingWalls();
  std::set<std::string> takenDown();
  void setTakenDown(const std::string& id, bool down);
  void save(const std::vector<nv::HubWall>& walls);
  std::optional<nv::HubWall> byId(std::string_view id);
  void remove(const std::string& id);
  bool debugOverlay();
  void setDebugOverlay(bool on);
  // Moves whenever what this repository reads may have changed: with every commit to the database, this hub's
  // or another process's (a cheap look at the database's change mark, no read).
  std::uint64_t revision();

 private:
  std::optional<nlohmann::ordered_json> readJson(std::string_view key, bool& loggedBroken);
  HubDatabase& db_;
  bool loggedBrokenWalls_ = false;
  bool loggedBrokenTakenDown_ = false;
  std::optional<ChangeMark> mark_;
  std::uint64_t revision_ = 0;
};

}  // namespace kep
