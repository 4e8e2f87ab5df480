#pragma once

// The hub's cameras: rows of the `cameras` table, each carrying the whole camera document as the core package
// writes it, so the hub and the phone app agree on its shape by construction.

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nv_core/models/camera.h"
#include "state/db_time.h"
#include "state/hub_database.h"

namespace kep {

// A stored camera document that does not read; the row stays as it is so that it can be repaired.
class StoredCameraError : public std::runtime_error {
 public:
  StoredCameraError(std::string cameraId, const std::string& problem);
  const std::string& cameraId() const noexcept { return cameraId_; }

 private:
  std::string cameraId_;
};

class CameraRepository {
 public:
  explicit CameraRepository(HubDatabase& db, Clock now = dbNow);

  // Every camera that reads, by name without regard to case. A damaged row is skipped and logged (once per
  // row and process), never deleted.
  std::vector<nv::Camera> list();
  // Changes whenever the cameras may have: after any write of this hub, or a commit by another connection.
  // Lists are read again only then, so that answers built from them can be kept as long as it holds.
  std::uint64_t revision();
  // Throws StoredCameraError naming the field when the stored document is damaged.
  std::optional<nv::Camera> byId(std::string_view id);
  // Inserts, or replaces everything of an existing row but its `added_at`.
  void save(const nv::Camera& camera);
  bool remove(std::string_view id);

 private:
  std::vector<nv::Camera> read();
  void refresh();

  HubDatabase& db_;
  Clock now_;
  std::set<std::string> reportedDamage_;
  std::optional<ChangeMark> mark_;
  std::uint64_t revision_ = 0;
  std::optional<std::vector<nv::Camera>> listed_;
};

}  // namespace kep
