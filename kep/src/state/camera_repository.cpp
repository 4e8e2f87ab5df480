/*
 * Keeps cameras as JSON documents in database rows and turns them back into camera objects. The
 * full list is cached and tied to the database's change mark: each request for the list or
 * revision first compares marks, and a new one drops the cache. Single lookups bypass the cache.
 * Damage surfaces as one exception type, which the list swallows and a single lookup passes on.
 */
#include "state/camera_repository.h"

#include "nv_core/logging.h"
#include "nv_core/models/model_error.h"
#include "state/hub_database.h"
#include "state/text_util.h"

namespace kep {

namespace {

// Parsing runs without exceptions, and the errors thrown while building the camera are converted,
// so that callers need to catch only StoredCameraError.
nv::Camera decode(const std::string& id, const std::string& document) {
  auto json = nlohmann::ordered_json::parse(document, nullptr, false);
  if (json.is_discarded()) throw StoredCameraError(id, "the stored document is not valid JSON");
  if (!json.is_object()) throw StoredCameraError(id, "the stored document is not a JSON object");
  try {
    return nv::Camera::fromJson(json);
  } catch (const nv::JsonTypeError& e) {
    throw StoredCameraError(id, std::string("the stored document is damaged at ") + e.what());
  } catch (const nlohmann::json::exception& e) {
    throw StoredCameraError(id, std::string("the stored document is damaged: ") + e.what());
  }
}

}  // namespace

// The base class is built first, so the message uses the id before it is moved into the member.
StoredCameraError::StoredCameraError(std::string cameraId, const std::string& problem)
    : std::runtime_error("camera " + state_detail::printable(cameraId) + ": " + problem),
      cameraId_(std::move(cameraId)) {}

CameraRepository::CameraRepository(HubDatabase& db, Clock now) : db_(db), now_(std::move(now)) {}

void CameraRepository::refresh() {
  const ChangeMark mark = db_.changeMark();
  if (mark_ && mark == *mark_) return;
  // The mark is stored before the rows are read, so a commit during the read shows as a new mark
  // at the next call.
  mark_ = mark;
  ++revision_;
  listed_.reset();
}

std::uint64_t CameraRepository::revision() {
  refresh();
  return revision_;
}

std::vector<nv::Camera> CameraRepository::list() {
  refresh();
  if (!listed_) listed_ = read();
  return *listed_;
}

std::vector<nv::Camera> CameraRepository::read() {
  auto st = db_.prepare("SELECT id, document FROM cameras ORDER BY name COLLATE NOCASE");
  std::vector<nv::Camera> out;
  while (st.step()) {
    std::string id = st.text("id").value_or("");
    try {
      out.push_back(decode(id, st.text("document").value_or("")));
    } catch (const StoredCameraError& e) {
      // Inserting succeeds only the first time, which limits the log to one line per damaged row.
      if (reportedDamage_.insert(id).second) {
        nv::coreLog(std::string("cameras: skipping a stored camera that could not be read, ") + e.what() +
                    "; its row is kept as it is");
      }
    }
  }
  return out;
}

std::optional<nv::Camera> CameraRepository::byId(std::string_view id) {
  auto st = db_.prepare("SELECT document FROM cameras WHERE id = ?");
  st.bindAll(id);
  if (!st.step()) return std::nullopt;
  return decode(std::string(id), st.text(0).value_or(""));
}

void CameraRepository::save(const nv::Camera& camera) {
  const std::string at = formatDbTime(now_());
  // Bytes that are not UTF-8 (a name read from a camera) are replaced rather than failing the save.
  const std::string document = camera.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  db_.run(
      "INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET ip = excluded.ip, name = excluded.name, updated_at = excluded.updated_at, "
      "document = excluded.document",
      camera.id(), camera.ip, camera.name, at, at, document);
  // The row is whole again, so damage that appears later is logged anew.
  reportedDamage_.erase(camera.id());
}

bool CameraRepository::remove(std::string_view id) {
  bool gone = db_.run("DELETE FROM cameras WHERE id = ?", id) > 0;
  if (gone) reportedDamage_.erase(std::string(id));
  return gone;
}

}  // namespace kep
