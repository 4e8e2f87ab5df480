#include "footage/segment_index.h"

#include <algorithm>
#include <unordered_map>

#include "state/hub_database.h"

namespace kep {

using namespace std::chrono;

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO segments (camera_id, start_utc, end_utc, duration_ms, bytes, path, kind, quality, lens, codec, "
    "audio_codec) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET end_utc = "
    "excluded.end_utc, duration_ms = excluded.duration_ms, bytes = excluded.bytes";
constexpr std::string_view kRowByPath =
    "SELECT camera_id, lens, quality, bytes, duration_ms FROM segments WHERE path = ?";

// A row as a Segment; none when its start does not read (no writer of this index stores such a row).
std::optional<Segment> readRow(const Statement& st) {
  auto start = parseDbTime(st.text("start_utc").value_or(""));
  if (!start) return std::nullopt;
  Segment s;
  s.cameraId = st.text("camera_id").value_or("");
  s.start = *start;
  s.durationMs = st.integer("duration_ms").value_or(0);
  s.bytes = st.integer("bytes").value_or(0);
  s.path = st.text("path").value_or("");
  const auto kind = st.text("kind");
  s.kind = segmentKindFromText(kind ? std::optional<std::string_view>(*kind) : std::nullopt);
  s.quality = st.text("quality").value_or("sub");
  s.lens = st.text("lens");
  s.codec = st.text("codec");
  s.audioCodec = st.text("audio_codec");
  return s;
}

std::vector<Segment> readRows(Statement& st) {
  std::vector<Segment> out;
  while (st.step())
    if (auto s = readRow(st)) out.push_back(std::move(*s));
  return out;
}

}  // namespace

std::string_view toString(SegmentKind kind) noexcept {
  switch (kind) {
    case SegmentKind::eventImage: return "eventImage";
    case SegmentKind::clip: return "clip";
    case SegmentKind::segment: break;
  }
  return "segment";
}

SegmentKind segmentKindFromText(std::optional<std::string_view> text) noexcept {
  if (text == "eventImage") return SegmentKind::eventImage;
  if (text == "clip") return SegmentKind::clip;
  return SegmentKind::segment;
}

std::vector<Segment> trimOverlaps(std::vector<Segment> rows) {
  std::map<StreamKey, std::vector<std::size_t>> streams;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == SegmentKind::segment)
      streams[StreamKey{rows[i].cameraId, rows[i].lens, rows[i].quality}].push_back(i);
  // Shortened durations by path: the same path may stand twice only if the table lied, and then both shrink.
  std::unordered_map<std::string, std::int64_t> shortened;
  for (auto& [key, members] : streams) {
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return rows[a].start < rows[b].start; });
    for (std::size_t k = 0; k + 1 < members.size(); ++k) {
      const Segment& a = rows[members[k]];
      const Segment& b = rows[members[k + 1]];
      const std::int64_t gap = duration_cast<milliseconds>(b.start - a.start).count();
      if (gap > 0 && gap < a.durationMs) shortened[a.path] = gap;
    }
  }
  if (shortened.empty()) return rows;
  for (auto& row : rows) {
    if (row.kind != SegmentKind::segment) continue;
    if (auto it = shortened.find(row.path); it != shortened.end()) row.durationMs = it->second;
  }
  return rows;
}

SegmentIndex::SegmentIndex(HubDatabase& db) : db_(db) {}

std::vector<Segment> SegmentIndex::all() {
  auto st = db_.prepare("SELECT * FROM segments ORDER BY start_utc");
  return readRows(st);
}

std::vector<Segment> SegmentIndex::query(std::string_view sql, std::string_view cameraId) {
  auto st = db_.prepare(sql);
  st.bindAll(cameraId);
  return trimOverlaps(readRows(st));
}

std::vector<Segment> SegmentIndex::segmentsOf(std::string_view cameraId) {
  return query("SELECT * FROM segments WHERE camera_id = ? AND kind = 'segment' ORDER BY start_utc", cameraId);
}

std::vector<Segment> SegmentIndex::allOf(std::string_view cameraId) {
  return query("SELECT * FROM segments WHERE camera_id = ? ORDER BY start_utc", cameraId);
}

std::vector<Segment> SegmentIndex::inRange(std::string_view cameraId, UtcTime from, UtcTime to,
                                           const std::optional<std::string>& lens,
                                           const std::optional<std::string>& quality) {
  // Numbered throughout, as ?4 and ?5 each stand twice. The upper bound is an hour late so the segment after
  // the window is there for the trimming.
  auto st = db_.prepare(
      "SELECT * FROM segments WHERE camera_id = ?1 AND start_utc < ?2 AND end_utc > ?3 AND kind = 'segment' AND "
      "(?4 IS NULL OR lens = ?4) AND (?5 IS NULL OR quality = ?5) ORDER BY start_utc, lens");
  st.bind(1, cameraId).bind(2, formatDbTime(to + hours{1})).bind(3, formatDbTime(from)).bind(4, lens).bind(5, quality);
  std::vector<Segment> out;
  for (auto& s : trimOverlaps(readRows(st)))
    if (s.start < to && s.end() > from) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> SegmentIndex::days(std::string_view cameraId, std::chrono::seconds offset) {
  const std::string modifier = std::to_string(duration_cast<minutes>(offset).count()) + " minutes";
  auto st = db_.prepare(
      "SELECT DISTINCT date(start_utc, ?2) AS day FROM segments WHERE camera_id = ?1 AND kind = 'segment' UNION "
      "SELECT DISTINCT date(end_utc, ?2) AS day FROM segments WHERE camera_id = ?1 AND kind = 'segment' ORDER BY day");
  st.bind(1, cameraId).bind(2, modifier);
  std::vector<std::string> out;
  while (st.step())
    if (auto day = st.text("day")) out.push_back(std::move(*day));
  return out;
}

std::optional<Segment> SegmentIndex::byPath(std::string_view path) {
  auto st = db_.cached("SELECT * FROM segments WHERE path = ?");
  st->bindAll(path);
  if (!st->step()) return std::nullopt;
  return readRow(*st);
}

bool SegmentIndex::contains(std::string_view path) {
  auto st = db_.cached("SELECT 1 FROM segments WHERE path = ?");
  st->bindAll(path);
  return st->step();
}

std::optional<SegmentTally> SegmentIndex::previousRow(std::string_view path) {
  auto st = db_.cached(kRowByPath);
  st->bindAll(path);
  if (!st->step()) return std::nullopt;
  return SegmentTally{st->text("camera_id").value_or(""), st->text("lens"), st->text("quality").value_or("sub"), 1,
                      st->integer("bytes").value_or(0), st->integer("duration_ms").value_or(0)};
}

void SegmentIndex::add(const Segment& s) {
  std::optional<SegmentTally> previous;
  if (tallies_) previous = previousRow(s.path);
  {
    auto st = db_.cached(kUpsert);
    st->bindAll(s.cameraId, formatDbTime(s.start), formatDbTime(s.end()), s.durationMs, s.bytes, s.path,
                toString(s.kind), s.quality, s.lens, s.codec, s.audioCodec);
    st->run();
  }
  if (!tallies_) return;
  if (!previous) {
    StreamKey key{s.cameraId, s.lens, s.quality};
    auto [it, fresh] = tallies_->try_emplace(key, SegmentTally{s.cameraId, s.lens, s.quality, 0, 0, 0});
    it->second.count += 1;
    it->second.bytes += s.bytes;
    it->second.ms += s.durationMs;
    return;
  }
  // The row kept its own camera, lens and quality: its tally takes the differences.
  auto it = tallies_->find(StreamKey{previous->cameraId, previous->lens, previous->quality});
  if (it == tallies_->end()) return;
  it->second.bytes += s.bytes - previous->bytes;
  it->second.ms += s.durationMs - previous->ms;
}

void SegmentIndex::deleteByPath(std::string_view path) {
  std::optional<SegmentTally> previous;
  if (tallies_) previous = previousRow(path);
  {
    auto st = db_.cached("DELETE FROM segments WHERE path = ?");
    st->bindAll(path);
    st->run();
  }
  if (!tallies_ || !previous) return;
  auto it = tallies_->find(StreamKey{previous->cameraId, previous->lens, previous->quality});
  if (it == tallies_->end()) return;
  it->second.count -= 1;
  it->second.bytes -= previous->bytes;
  it->second.ms -= previous->ms;
  if (it->second.count < 1) tallies_->erase(it);
}

const std::map<StreamKey, SegmentTally>& SegmentIndex::tallies() {
  if (tallies_) return *tallies_;
  std::map<StreamKey, SegmentTally> built;
  auto st = db_.prepare(
      "SELECT camera_id, lens, quality, COUNT(*) AS n, COALESCE(SUM(bytes), 0) AS bytes, COALESCE(SUM(duration_ms), "
      "0) AS ms FROM segments GROUP BY camera_id, lens, quality");
  while (st.step()) {
    SegmentTally row{st.text("camera_id").value_or(""), st.text("lens"), st.text("quality").value_or("sub"),
                     st.integer("n").value_or(0), st.integer("bytes").value_or(0), st.integer("ms").value_or(0)};
    auto [it, fresh] = built.try_emplace(StreamKey{row.cameraId, row.lens, row.quality}, row);
    if (!fresh) {
      it->second.count += row.count;
      it->second.bytes += row.bytes;
      it->second.ms += row.ms;
    }
  }
  tallies_ = std::move(built);
  return *tallies_;
}

std::int64_t SegmentIndex::totalBytes() {
  std::int64_t sum = 0;
  for (const auto& [key, t] : tallies()) sum += t.bytes;
  return sum;
}

std::int64_t SegmentIndex::totalCount() {
  std::int64_t sum = 0;
  for (const auto& [key, t] : tallies()) sum += t.count;
  return sum;
}

std::vector<StreamTally> SegmentIndex::streamTallies() {
  std::vector<StreamTally> out;
  for (const auto& [key, t] : tallies()) out.push_back(StreamTally{t.cameraId, t.lens, t.quality, t.bytes, t.ms});
  return out;
}

std::int64_t SegmentIndex::clipCount() {
  auto st = db_.prepare("SELECT COUNT(*) AS n FROM segments WHERE kind = ?");
  st.bindAll("clip");
  return st.step() ? st.integer("n").value_or(0) : 0;
}

}  // namespace kep
