/*
 * Reads and writes one recording row per camera with its own SQL, and passes the hub-wide values
 * through the hub setting helpers as texts. A camera without a row reads as the struct's defaults,
 * and forgetting a camera takes it back to them. Row writes insert or update and take their time
 * stamp from the clock given at construction. The retention policy is gathered from both sources
 * by separate reads.
 */
#include "state/recording_repository.h"

#include "state/hub_database.h"

namespace kep {

nlohmann::ordered_json CameraRecordingSetting::toJson() const {
  nlohmann::ordered_json j;
  j["enabled"] = enabled;
  // Without days of its own the camera's JSON has no "days" key at all, rather than a null.
  if (days) j["days"] = *days;
  j["recordMain"] = recordMain;
  return j;
}

RecordingRepository::RecordingRepository(HubDatabase& db, Clock now) : db_(db), now_(std::move(now)) {}

CameraRecordingSetting RecordingRepository::settingFor(std::string_view cameraId) {
  auto st = db_.prepare("SELECT enabled, days, record_main FROM recording_settings WHERE camera_id = ?");
  st.bindAll(cameraId);
  CameraRecordingSetting s;
  if (!st.step()) return s;
  // Only a stored 1 means on; NULL and other numbers read as off.
  s.enabled = st.integer("enabled").value_or(0) == 1;
  s.days = st.integer("days");
  s.recordMain = st.integer("record_main").value_or(0) == 1;
  return s;
}

void RecordingRepository::saveCameraSetting(std::string_view cameraId, bool enabled, std::optional<std::int64_t> days,
                                            bool recordMain) {
  db_.run(
      "INSERT INTO recording_settings (camera_id, enabled, days, updated_at, record_main) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(camera_id) DO UPDATE SET enabled = excluded.enabled, days = excluded.days, "
      "record_main = excluded.record_main, updated_at = excluded.updated_at",
      cameraId, enabled, days, formatDbTime(now_()), recordMain);
}

// A camera without a row gets one with no days and the main stream off. An existing row keeps its
// days and record_main, since the conflict branch sets only the switch and the time.
void RecordingRepository::setEnabledInBulk(const std::vector<std::string>& cameraIds, bool enabled) {
  const std::string at = formatDbTime(now_());
  Transaction tx(db_);
  auto st = db_.prepare(
      "INSERT INTO recording_settings (camera_id, enabled, days, updated_at, record_main) VALUES (?, ?, NULL, ?, 0) "
      "ON CONFLICT(camera_id) DO UPDATE SET enabled = excluded.enabled, updated_at = excluded.updated_at");
  for (const auto& id : cameraIds) {
    // SQLite refuses new bindings on a statement that has been stepped, so the reset must come
    // before the bind.
    st.reset();
    st.bindAll(id, enabled, at);
    st.run();
  }
  tx.commit();
}

std::set<std::string> RecordingRepository::idSet(std::string_view sql) {
  auto st = db_.prepare(sql);
  std::set<std::string> out;
  while (st.step()) {
    if (auto id = st.text(0)) out.insert(*id);
  }
  return out;
}

std::set<std::string> RecordingRepository::enabledCameras() {
  return idSet("SELECT camera_id FROM recording_settings WHERE enabled = 1");
}

// A camera that is switched off is left out even when its record_main is still 1.
std::set<std::string> RecordingRepository::mainStreamCameras() {
  return idSet("SELECT camera_id FROM recording_settings WHERE enabled = 1 AND record_main = 1");
}

std::map<std::string, std::int64_t> RecordingRepository::cameraDays() {
  auto st = db_.prepare("SELECT camera_id, days FROM recording_settings WHERE days IS NOT NULL");
  std::map<std::string, std::int64_t> out;
  while (st.step()) out[st.text(0).value_or("")] = st.integer(1).value_or(0);
  return out;
}

void RecordingRepository::forget(std::string_view cameraId) {
  db_.run("DELETE FROM recording_settings WHERE camera_id = ?", cameraId);
}

RetentionSettings RecordingRepository::retentionPolicy() {
  RetentionSettings r;
  r.cameraDays = cameraDays();
  r.defaultDays = defaultDays();
  r.budgetBytes = budgetBytes();
  return r;
}

std::optional<std::string> RecordingRepository::setting(std::string_view key) { return readHubSetting(db_, key); }

// A missing key and a text such as "12 days" both give none, so the caller cannot tell them apart.
std::optional<std::int64_t> RecordingRepository::intSetting(std::string_view key) {
  auto text = setting(key);
  if (!text) return std::nullopt;
  return parseDecimal(*text);
}

void RecordingRepository::putSetting(std::string_view key, const std::optional<std::string>& value) {
  writeHubSetting(db_, key, value);
}

void RecordingRepository::putIntSetting(std::string_view key, std::optional<std::int64_t> value) {
  putSetting(key, value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt);
}

// No stored value gives true, "1" gives true and "0" or "2" gives false. A text that is no decimal
// integer counts as no value, so it gives true.
bool RecordingRepository::clipAudio() {
  auto v = intSetting("recording.clipAudio");
  return !v || *v == 1;
}

// None deletes the key, which brings back the default, on.
void RecordingRepository::setClipAudio(std::optional<bool> v) {
  putIntSetting("recording.clipAudio", v ? std::optional<std::int64_t>(*v ? 1 : 0) : std::nullopt);
}

}  // namespace kep
