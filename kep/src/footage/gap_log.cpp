/*
 * Writes, closes and reads the `recording_gaps` rows through one shared HubDatabase and keeps no
 * copy, so each call works on what is stored. A row whose to_utc is null is an open gap: open
 * inserts one, close and closeAll stamp its end, and addClosed stores a stretch whose two ends are
 * already known.
 */
#include "footage/gap_log.h"

#include "state/hub_database.h"

namespace kep {

GapLog::GapLog(HubDatabase& db) : db_(db) {}

bool GapLog::open(std::string_view cameraId, std::string_view cause, UtcTime at) {
  // The test and the insert run back to back on the loop's one connection, so no second open gap can slip in.
  {
    auto st = db_.prepare("SELECT id FROM recording_gaps WHERE camera_id = ? AND cause = ? AND to_utc IS NULL");
    st.bindAll(cameraId, cause);
    if (st.step()) return false;
  }
  db_.run("INSERT INTO recording_gaps (camera_id, from_utc, cause) VALUES (?, ?, ?)", cameraId, formatDbTime(at),
          cause);
  return true;
}

bool GapLog::close(std::string_view cameraId, std::optional<std::string_view> cause, UtcTime at) {
  // ?3 is bound once and used twice: a null cause makes the first half of the test true, so every
  // open gap of the camera matches.
  auto st = db_.prepare(
      "UPDATE recording_gaps SET to_utc = ?1 WHERE camera_id = ?2 AND to_utc IS NULL AND (?3 IS NULL OR cause = ?3)");
  st.bind(1, formatDbTime(at)).bind(2, cameraId).bind(3, cause);
  st.run();
  return db_.changes() > 0;
}

void GapLog::closeAll(UtcTime at) {
  // A gap that begins after `at` stays open, since closing it would put its end before its start.
  auto st = db_.prepare("UPDATE recording_gaps SET to_utc = ?1 WHERE to_utc IS NULL AND from_utc <= ?1");
  st.bind(1, formatDbTime(at));
  st.run();
}

std::vector<OpenGap> GapLog::openGaps() {
  auto st = db_.prepare("SELECT camera_id, cause FROM recording_gaps WHERE to_utc IS NULL");
  std::vector<OpenGap> out;
  while (st.step()) out.push_back(OpenGap{st.text("camera_id").value_or(""), st.text("cause").value_or("")});
  return out;
}

void GapLog::addClosed(std::string_view cameraId, UtcTime from, UtcTime to, std::string_view cause) {
  db_.run("INSERT INTO recording_gaps (camera_id, from_utc, to_utc, cause) VALUES (?, ?, ?, ?)", cameraId,
          formatDbTime(from), formatDbTime(to), cause);
}

std::vector<nlohmann::ordered_json> GapLog::window(std::string_view cameraId, UtcTime from, UtcTime now, UtcTime to) {
  // Both bounds are strict, so a gap that ended exactly at `from` is left out. Times are compared
  // as text, so formatDbTime must give strings that sort in time order.
  auto st = db_.prepare(
      "SELECT * FROM recording_gaps WHERE camera_id = ?1 AND from_utc < ?2 AND (to_utc IS NULL OR to_utc > ?3) "
      "ORDER BY from_utc");
  st.bind(1, cameraId).bind(2, formatDbTime(to)).bind(3, formatDbTime(from));
  std::vector<nlohmann::ordered_json> out;
  while (st.step()) {
    nlohmann::ordered_json gap;
    gap["from"] = st.text("from_utc").value_or("");
    const auto end = st.text("to_utc");
    gap["to"] = end ? *end : formatDbTime(now);
    gap["cause"] = st.text("cause").value_or("");
    if (!end) gap["open"] = true;
    out.push_back(std::move(gap));
  }
  return out;
}

}  // namespace kep
