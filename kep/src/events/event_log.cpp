/*
 * Stores camera events in the `events` table and reads them back by id, by page, or by having a
 * still. An event's id is a hash of camera key and time bucket, so reports that use it for the
 * same camera and bucket meet in one row. `record` looks up that row, merges in memory, writes the
 * result and then calls `onChange`. Readers select one shared column list and decode it by
 * position through `readRow`. Paging walks downward by the pair (time, id), handing the last pair
 * back as the cursor.
 */
#include "events/event_log.h"

#include <cstdio>
#include <stdexcept>

#include "media/media_streams.h"
#include "state/hub_database.h"
#include "state/sqlite.h"

namespace kep {

namespace {

using Json = nlohmann::ordered_json;

// The Column enum gives positions in this list, so a column added, removed or moved here must be
// changed there too; otherwise readRow takes one field's text for another's.
constexpr std::string_view kColumns =
    "id, camera_id, time_utc, type, source, image_path, caption, labels, boxes, updated_at";
// Where each of them stands in a row: a page reads hundreds of rows, and a look-up by name each time cost more
// than reading the value.
enum Column : int { kId, kCameraId, kTime, kType, kSource, kImagePath, kCaption, kLabels, kBoxes };

// The UTF-16 code units of a UTF-8 text; a byte that starts no valid sequence counts as one unit of its own.
std::vector<std::uint16_t> utf16Units(std::string_view text) {
  std::vector<std::uint16_t> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = b;
    std::size_t len = 1;
    // The lead byte gives the sequence length and the top bits of the code point; each
    // continuation byte then adds six bits.
    if (b >= 0xF0 && b < 0xF8)
      len = 4, cp = b & 0x07;
    else if (b >= 0xE0)
      len = 3, cp = b & 0x0F;
    else if (b >= 0xC0)
      len = 2, cp = b & 0x1F;
    // A sequence cut off by the end of the text is rejected before its missing bytes are read. A
    // lone ASCII byte also has ok false and takes the one-unit path below, which is right for it.
    bool ok = len > 1 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      units.push_back(b);
      // Moving on by one byte only lets a valid sequence that starts right after a bad byte still
      // be decoded.
      ++i;
      continue;
    }
    // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600 after the
    // subtraction, giving 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
  return units;
}

// A labels column exactly as labelsText writes plain ASCII labels, read without the JSON library into `out`;
// false for any other spelling (escapes, other bytes, blanks), which the library reads.
bool plainLabels(std::string_view text, std::vector<std::string>& out) {
  // Walks the text label by label, expecting a quoted string and then a comma or the end.
  // `["person","car"]` gives two labels and `[]` gives none. On false, `out` may already hold the
  // labels read before the odd spot, so the caller has to clear it.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  std::string_view rest = text.substr(1, text.size() - 2);
  while (!rest.empty()) {
    if (rest.front() != '"') return false;
    std::size_t end = 1;
    while (end < rest.size() && rest[end] != '"') {
      const auto c = static_cast<unsigned char>(rest[end]);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++end;
    }
    if (end == rest.size()) return false;
    out.emplace_back(rest.substr(1, end - 1));
    rest.remove_prefix(end + 1);
    if (rest.empty()) break;
    // A comma must be followed by another label, so `["a",]` is refused here and left to the JSON
    // library.
    if (rest.front() != ',' || rest.size() == 1) return false;
    rest.remove_prefix(1);
  }
  return true;
}

std::optional<std::string> labelsText(const std::vector<std::string>& labels) {
  // An empty list is stored as NULL rather than "[]"; readRow turns NULL back into an empty list.
  if (labels.empty()) return std::nullopt;
  return Json(labels).dump();
}

std::optional<std::string> boxesText(const std::vector<MotionRegion>& boxes) {
  if (boxes.empty()) return std::nullopt;
  return motionRegionsText(boxes);
}

}  // namespace

// The id depends only on the camera key and the 30 s bucket: 29,999 ms falls in bucket 0 and
// 30,000 ms in bucket 1. Two moments a millisecond apart can therefore get different ids. Changing
// the bucket length or the key's spelling would stop new reports from matching stored rows.
std::string motionEventId(UtcTime time, std::string_view cameraKey) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
  // Division toward negative infinity keeps the buckets aligned also before the epoch.
  long long bucket = ms / 30000;
  // C++ division truncates toward zero, so -1 ms would land in bucket 0 beside +1 ms; the step
  // down puts it in bucket -1.
  if (ms % 30000 < 0) --bucket;
  const std::string key = std::string(cameraKey) + "|" + std::to_string(bucket);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The hash takes in whole UTF-16 units, not bytes. For an ASCII key the two agree, but for other
  // text a byte-wise FNV-1a gives a different id.
  for (std::uint16_t unit : utf16Units(key)) {
    hash ^= unit;
    hash *= 0x100000001b3ULL;
  }
  // Sixteen hex digits and the terminating zero; %016llx pads with leading zeros, so the id's
  // length is fixed.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return buf;
}

std::string eventImageRoute(std::string_view id) { return "/api/v1/events/" + uriComponent(id) + "/image.jpg"; }

HubEvent HubEvent::withBoxes(std::vector<MotionRegion> regions) const {
  HubEvent copy = *this;
  copy.boxes = std::move(regions);
  return copy;
}

// Absent optionals and empty lists are left out of the object instead of being sent as null or [].
Json HubEvent::toJson() const {
  Json j = {{"id", id}, {"cameraId", cameraId}, {"time", formatDbTime(time)}, {"type", type}, {"source", source}};
  if (imagePath) j["imagePath"] = *imagePath;
  if (caption) j["caption"] = *caption;
  if (!labels.empty()) j["labels"] = labels;
  if (!boxes.empty()) j["boxes"] = motionRegionsJson(boxes);
  return j;
}

Json HubEvent::toPushJson() const {
  Json j = toJson();
  if (imagePath) j["image"] = eventImageRoute(id);
  return j;
}

HubEvent HubEvent::fromRow(const Statement& row) {
  HubEvent e;
  DbTimeReader times;
  e.readRow(row, times);
  return e;
}

// Every field is overwritten or cleared, since the event may still hold another row's values. If
// this throws, the event is left half filled and must not be used.
void HubEvent::readRow(const Statement& row, DbTimeReader& times) {
  // Each text is copied once, from where SQLite holds it, into room this event may hold already: a page reads
  // hundreds of rows.
  auto column = [&row](Column c) { return row.view(c); };
  id.assign(column(kId).value_or(""));
  cameraId.assign(column(kCameraId).value_or(""));
  // The time, labels and boxes are read where they are held, without a copy.
  const auto stored = times.read(column(kTime).value_or(""));
  if (!stored) throw std::runtime_error("event " + id + ": its time is not an ISO 8601 instant");
  time = *stored;
  type.assign(column(kType).value_or(""));
  source.assign(column(kSource).value_or(""));
  assignText(imagePath, column(kImagePath));
  assignText(caption, column(kCaption));
  labels.clear();
  if (auto text = column(kLabels)) {
    // The hub's own spelling of plain labels is read directly.
    if (!plainLabels(*text, labels)) {
      // Drops the labels that plainLabels added before it gave up, which would otherwise appear
      // twice.
      labels.clear();
      // With exceptions turned off the parser reports bad text as a discarded value, so the error
      // thrown can name the event.
      const Json list = Json::parse(*text, nullptr, false);
      if (list.is_discarded() || !list.is_array()) throw std::runtime_error("event " + id + ": labels are no list");
      for (const auto& item : list) {
        if (!item.is_string()) throw std::runtime_error("event " + id + ": a label is no text");
        labels.push_back(item.get<std::string>());
      }
    }
  }
  motionRegionsFromText(column(kBoxes), boxes);
}

std::optional<HubEvent> EventLog::byId(std::string_view id) {
  auto st = db_.cached("SELECT " + std::string(kColumns) + " FROM events WHERE id = ?");
  st->bindAll(id);
  std::optional<HubEvent> out;
  if (st->step()) out = HubEvent::fromRow(*st);
  // The statement is cached and shared between calls; resetting it ends the read and leaves it
  // ready for the next use.
  st->reset();
  return out;
}

// Inserts the row, or on a known id updates it in place. The update leaves out camera_id and
// source, so those two stay as first inserted whatever `e` holds.
void EventLog::write(const HubEvent& e) {
  db_.run(
      "INSERT INTO events (id, camera_id, time_utc, type, source, image_path, caption, labels, boxes, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET time_utc = excluded.time_utc, "
      "type = excluded.type, image_path = excluded.image_path, caption = excluded.caption, "
      "labels = excluded.labels, boxes = excluded.boxes, updated_at = excluded.updated_at",
      e.id, e.cameraId, formatDbTime(e.time), e.type, e.source, e.imagePath, e.caption, labelsText(e.labels),
      boxesText(e.boxes), formatDbTime(dbNow()));
}

HubEvent EventLog::record(const HubEvent& incoming) {
  HubEvent event = incoming;
  // Cut to the precision the table keeps, so that the comparison with a stored time and the event
  // reported to `onChange` agree with what a later read gives.
  event.time = std::chrono::floor<std::chrono::milliseconds>(event.time);
  auto stored = byId(event.id);
  if (!stored) {
    write(event);
    if (onChange) onChange(event);
    return event;
  }
  // Starts from the stored event, so a field without a rule below, such as source, keeps its
  // stored value.
  HubEvent merged = *stored;
  // The earliest report sets the time: a stored 12:00:10 becomes 12:00:04 when that arrives later,
  // but never moves forward.
  if (event.time < stored->time) merged.time = event.time;
  // "motion" is the weakest type and gives way to a more specific one; once specific, the type
  // stays, so a later report of another kind does not replace it.
  if (stored->type == "motion" && event.type != "motion") merged.type = event.type;
  // For the still, labels and boxes the first value present wins, and a newcomer only fills what
  // is empty. An empty caption counts as missing too.
  if (!stored->imagePath) merged.imagePath = event.imagePath;
  if (!stored->caption || stored->caption->empty()) merged.caption = event.caption ? event.caption : stored->caption;
  if (stored->labels.empty()) merged.labels = event.labels;
  if (stored->boxes.empty()) merged.boxes = event.boxes;
  write(merged);
  if (onChange) onChange(merged);
  return merged;
}

EventPage EventLog::page(const std::optional<std::string>& camera, UtcTime from, UtcTime to, int limit,
                         const std::optional<std::string>& before) {
  EventPage page;
  this->page(page, camera, from, to, limit, before);
  return page;
}

void EventLog::page(EventPage& page, const std::optional<std::string>& camera, UtcTime from, UtcTime to, int limit,
                    const std::optional<std::string>& before) {
  page.total = 0;
  page.nextCursor.reset();
  std::optional<std::pair<std::string, std::string>> cursor;
  if (before) {
    const auto bar = before->find('|');
    // The split is at the first bar, since the id after it is free text. A cursor with no bar, or
    // with nothing before it, is ignored and the newest page is returned.
    if (bar != std::string::npos && bar > 0) cursor.emplace(before->substr(0, bar), before->substr(bar + 1));
  }
  const std::string fromText = formatDbTime(from), toText = formatDbTime(to);
  // This condition serves the count at the end, which leaves the cursor out; the row query builds
  // its own.
  std::string where = "time_utc >= ? AND time_utc < ?";
  if (camera) where += " AND camera_id = ?";
  // One upper bound only, so that the planner ranges the (time_utc, id) index over it: a cursor before the
  // window's end implies that end, and a cursor after it is implied by it.
  const bool cursorBounds = cursor && cursor->first < toText;
  std::string rowsSql = "SELECT " + std::string(kColumns) + " FROM events WHERE time_utc >= ?";
  rowsSql += cursorBounds ? " AND (time_utc, id) < (?, ?)" : " AND time_utc < ?";
  if (camera) rowsSql += " AND camera_id = ?";
  // The id breaks ties between events of the same millisecond. The order has to match the
  // (time_utc, id) comparison of the cursor, or pages would skip or repeat rows.
  rowsSql += " ORDER BY time_utc DESC, id DESC LIMIT ?";
  {
    auto st = db_.cached(rowsSql);
    // The running index follows the order of the question marks, so these binds must branch on the
    // same conditions as the SQL text above.
    int i = 0;
    st->bind(++i, fromText);
    if (cursorBounds) {
      st->bind(++i, cursor->first);
      st->bind(++i, cursor->second);
    } else {
      st->bind(++i, toText);
    }
    if (camera) st->bind(++i, *camera);
    // One row more than the page holds is asked for, to learn whether another page follows. With a
    // limit of 50 and 51 rows read, the extra row is dropped and the cursor names the 50th.
    st->bind(++i, static_cast<std::int64_t>(limit) + 1);
    // The cursor is the page's last event's time as stored and its id: only that row's time is kept.
    const std::size_t last = static_cast<std::size_t>(std::max(limit, 1)) - 1;
    std::string lastTime;
    if (limit > 0) page.events.reserve(static_cast<std::size_t>(limit) + 1);
    // The events the page holds are read over, their room kept; those left over go at the end.
    std::size_t used = 0;
    DbTimeReader times;
    try {
      while (st->step()) {
        if (used == last) lastTime = st->text(kTime).value_or("");
        // Grows the list only when the rows outnumber the events the caller's page already held.
        if (used == page.events.size()) page.events.emplace_back();
        page.events[used].readRow(*st, times);
        ++used;
      }
    } catch (...) {
      // An unreadable row fails the whole page: the cached statement is released and the
      // half-written events are dropped before the error goes on.
      st->reset();
      page.events.clear();
      throw;
    }
    st->reset();
    // Removes events left from an earlier, longer page.
    page.events.resize(used);
    if (page.events.size() > static_cast<std::size_t>(limit)) {
      page.events.resize(static_cast<std::size_t>(limit));
      page.nextCursor = lastTime + "|" + page.events.back().id;
    }
  }
  {
    auto st = db_.cached("SELECT COUNT(*) AS n FROM events WHERE " + where);
    int i = 0;
    st->bind(++i, fromText);
    st->bind(++i, toText);
    if (camera) st->bind(++i, *camera);
    if (st->step()) page.total = st->integer("n").value_or(0);
    st->reset();
  }
}

std::vector<HubEvent> EventLog::withImagesBefore(UtcTime from, UtcTime to,
                                                 const std::optional<std::pair<std::string, std::string>>& after,
                                                 int limit) {
  std::string sql = "SELECT " + std::string(kColumns) +
                    " FROM events WHERE time_utc >= ? AND time_utc < ? AND image_path IS NOT NULL";
  // Continuing by (time, id) and not by an offset keeps the walk in place when rows behind it lose
  // their image and leave this result.
  if (after) sql += " AND (time_utc, id) < (?, ?)";
  sql += " ORDER BY time_utc DESC, id DESC LIMIT ?";
  auto st = db_.prepare(sql);
  int i = 0;
  st.bind(++i, formatDbTime(from));
  st.bind(++i, formatDbTime(to));
  if (after) {
    st.bind(++i, after->first);
    st.bind(++i, after->second);
  }
  st.bind(++i, limit);
  std::vector<HubEvent> out;
  while (st.step()) out.push_back(HubEvent::fromRow(st));
  return out;
}

std::int64_t EventLog::countWithImages(UtcTime from, UtcTime to) {
  auto st =
      db_.prepare("SELECT COUNT(*) AS n FROM events WHERE time_utc >= ? AND time_utc < ? AND image_path IS NOT NULL");
  st.bindAll(formatDbTime(from), formatDbTime(to));
  return st.step() ? st.integer("n").value_or(0) : 0;
}

void EventLog::dropImage(std::string_view id) {
  // The boxes mark regions of the still, so they go with it. The event itself stays.
  db_.run("UPDATE events SET image_path = NULL, boxes = NULL, updated_at = ? WHERE id = ?", formatDbTime(dbNow()), id);
}

int EventLog::deleteForCamera(std::string_view cameraId) {
  return db_.run("DELETE FROM events WHERE camera_id = ?", cameraId);
}

}  // namespace kep
