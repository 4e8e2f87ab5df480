/*
 * Keeps the `segments` table, one row per path, and answers queries on it. add and deleteByPath
 * read the old row before they change it, then move the in-memory tallies of its stream by the
 * difference. Those tallies and each camera's longest duration come from one scan of the table,
 * made at once on first need or in portions by buildTalliesStep, with changes_ telling a portioned
 * scan that rows have moved. moveCamera and a rolled-back deleteByPaths forget the tallies instead
 * of correcting them.
 */
#include "footage/segment_index.h"

#include <algorithm>

#include "state/hub_database.h"

namespace kep {

using namespace std::chrono;

namespace {

// On a known path only the end, duration and bytes are replaced; camera, start, kind, quality,
// lens and codecs stay as first stored. add's bookkeeping depends on exactly this split.
constexpr std::string_view kUpsert =
    "INSERT INTO segments (camera_id, start_utc, end_utc, duration_ms, bytes, path, kind, quality, lens, codec, "
    "audio_codec) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET end_utc = "
    "excluded.end_utc, duration_ms = excluded.duration_ms, bytes = excluded.bytes";
constexpr std::string_view kRowByPath =
    "SELECT camera_id, lens, quality, bytes, duration_ms, kind FROM segments WHERE path = ?";

// One stream's tally moved by a row's count, bytes and milliseconds; an emptied tally goes.
void shift(std::map<StreamKey, SegmentTally>& tallies, const SegmentTally& row, int sign) {
  // Adds a row with sign 1 and takes it out with -1. Taking a row from a stream that has no tally
  // creates one, brings its count to -1 and erases it at once, so no negative tally is left
  // behind.
  StreamKey key{row.cameraId, row.lens, row.quality};
  auto [it, fresh] = tallies.try_emplace(key, SegmentTally{row.cameraId, row.lens, row.quality, 0, 0, 0});
  it->second.count += sign;
  it->second.bytes += sign * row.bytes;
  it->second.ms += sign * row.ms;
  if (it->second.count < 1) tallies.erase(it);
}

// The columns of a row, found by name once per statement rather than once per row and column.
struct Columns {
  int cameraId, start, durationMs, bytes, path, kind, quality, lens, codec, audioCodec;
  explicit Columns(const Statement& st)
      : cameraId(st.columnIndex("camera_id")),
        start(st.columnIndex("start_utc")),
        durationMs(st.columnIndex("duration_ms")),
        bytes(st.columnIndex("bytes")),
        path(st.columnIndex("path")),
        kind(st.columnIndex("kind")),
        quality(st.columnIndex("quality")),
        lens(st.columnIndex("lens")),
        codec(st.columnIndex("codec")),
        audioCodec(st.columnIndex("audio_codec")) {}
};

// A row as a Segment; none when its start does not read (no writer of this index stores such a row).
std::optional<Segment> readRow(const Statement& st, const Columns& c) {
  auto start = parseDbTime(st.text(c.start).value_or(""));
  if (!start) return std::nullopt;
  Segment s;
  s.cameraId = st.text(c.cameraId).value_or("");
  s.start = *start;
  // Nulls become plain defaults: zero for the numbers, "sub" for the quality and `segment` for the
  // kind. Lens and codecs stay empty, so a stream without a lens remains distinct from one with an
  // empty name.
  s.durationMs = st.integer(c.durationMs).value_or(0);
  s.bytes = st.integer(c.bytes).value_or(0);
  s.path = st.text(c.path).value_or("");
  const auto kind = st.text(c.kind);
  s.kind = segmentKindFromText(kind ? std::optional<std::string_view>(*kind) : std::nullopt);
  s.quality = st.text(c.quality).value_or("sub");
  s.lens = st.text(c.lens);
  s.codec = st.text(c.codec);
  s.audioCodec = st.text(c.audioCodec);
  return s;
}

std::optional<Segment> readRow(const Statement& st) { return readRow(st, Columns(st)); }

// `expected` only reserves memory; the result may be longer, or shorter when rows with an
// unreadable start are skipped.
std::vector<Segment> readRows(Statement& st, std::size_t expected = 0) {
  std::vector<Segment> out;
  out.reserve(expected);
  std::optional<Columns> columns;
  while (st.step()) {
    if (!columns) columns.emplace(st);
    if (auto s = readRow(st, *columns)) out.push_back(std::move(*s));
  }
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

// Null and unknown text both count as a plain segment.
SegmentKind segmentKindFromText(std::optional<std::string_view> text) noexcept {
  if (text == "eventImage") return SegmentKind::eventImage;
  if (text == "clip") return SegmentKind::clip;
  return SegmentKind::segment;
}

// Summed up to and including the row id `through`.
struct SegmentIndex::TallyScan {
  std::int64_t through = 0;
  std::uint64_t changes = 0;  // changes_ when it began
  int restarts = 0;
  std::map<StreamKey, SegmentTally> all, recorded;
  std::map<std::string, std::int64_t, std::less<>> longest;
};

SegmentIndex::SegmentIndex(HubDatabase& db) : db_(db) {}

// Defined here, where TallyScan is complete, because destroying the unique_ptr that holds a scan
// needs the full type.
SegmentIndex::~SegmentIndex() = default;

// Rows come back as stored, of every camera and kind, without the trimming that query applies.
std::vector<Segment> SegmentIndex::all() {
  auto st = db_.prepare("SELECT * FROM segments ORDER BY start_utc");
  return readRows(st);
}

// `sql` must take the camera id as its one parameter and order by start, as its callers do.
// Overlaps are trimmed on the way out, so an end given here can be earlier than the stored one.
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

std::optional<UtcTime> SegmentIndex::latestEnd(std::string_view cameraId, const std::optional<std::string>& lens,
                                               const std::optional<std::string>& quality) {
  // An empty lens or quality means no restriction, not rows without one.
  auto st = db_.cached(
      "SELECT start_utc FROM segments WHERE camera_id = ?1 AND kind = 'segment' AND (?2 IS NULL OR lens = ?2) AND "
      "(?3 IS NULL OR quality = ?3) ORDER BY start_utc DESC LIMIT 1");
  st->bind(1, cameraId).bind(2, lens).bind(3, quality);
  if (!st->step()) return std::nullopt;
  const auto last = parseDbTime(st->view(0).value_or(""));
  if (!last) return std::nullopt;
  // Trimming only shortens a row to the start of the next one of its stream, so the latest end is that of a
  // row still running at the last start, or the last start itself.
  UtcTime latest = *last;
  // With no lens given, if the last row starts at 10:00:00 and another lens's row runs from
  // 09:59:30 to 10:00:20, the one-millisecond range from 10:00:00 finds both and the later end
  // wins.
  for (const auto& row : inRange(cameraId, *last, *last + milliseconds(1), lens, quality))
    latest = std::max(latest, row.end());
  return latest;
}

// The result is an upper bound once cached: add raises it, while deleting the longest row does not
// lower it. A camera without segments gets 0, which is cached as well.
std::int64_t SegmentIndex::longestMs(std::string_view cameraId) {
  if (auto it = longest_.find(cameraId); it != longest_.end()) return it->second;
  auto st =
      db_.cached("SELECT COALESCE(MAX(duration_ms), 0) AS n FROM segments WHERE camera_id = ? AND kind = 'segment'");
  st->bindAll(cameraId);
  const std::int64_t longest = st->step() ? std::max<std::int64_t>(0, st->integer("n").value_or(0)) : 0;
  longest_.emplace(std::string(cameraId), longest);
  return longest;
}

std::vector<std::string> SegmentIndex::days(std::string_view cameraId, std::chrono::seconds offset) {
  // SQLite shifts the stored UTC time by this modifier before taking the date: an offset of 7200 s
  // becomes "120 minutes", so 22:30 UTC counts for the next day. Seconds below a whole minute are
  // dropped.
  const std::string modifier = std::to_string(duration_cast<minutes>(offset).count()) + " minutes";
  // Start and end are both looked at, so a segment from 23:59:50 to 00:00:10 lists both days;
  // UNION removes the duplicates.
  auto st = db_.prepare(
      "SELECT DISTINCT date(start_utc, ?2) AS day FROM segments WHERE camera_id = ?1 AND kind = 'segment' UNION "
      "SELECT DISTINCT date(end_utc, ?2) AS day FROM segments WHERE camera_id = ?1 AND kind = 'segment' ORDER BY day");
  st.bind(1, cameraId).bind(2, modifier);
  std::vector<std::string> out;
  while (st.step())
    if (auto day = st.text("day")) out.push_back(std::move(*day));
  return out;
}

// Gives the row as stored, with its end untrimmed.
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

// Reads what the tallies need to know of a row before it is overwritten or deleted. `recorded`
// asks for kind `segment` and a positive duration, the condition under which a row counts in
// recorded_.
std::optional<SegmentIndex::Previous> SegmentIndex::previousRow(std::string_view path) {
  auto st = db_.cached(kRowByPath);
  st->bindAll(path);
  if (!st->step()) return std::nullopt;
  Previous p;
  p.tally = SegmentTally{st->text("camera_id").value_or(""),  st->text("lens"),
                         st->text("quality").value_or("sub"), 1,
                         st->integer("bytes").value_or(0),    st->integer("duration_ms").value_or(0)};
  const auto kind = st->text("kind");
  p.segmentKind =
      segmentKindFromText(kind ? std::optional<std::string_view>(*kind) : std::nullopt) == SegmentKind::segment;
  p.recorded = p.segmentKind && p.tally.ms > 0;
  return p;
}

void SegmentIndex::add(const Segment& s) {
  // Counted before the write, so a portioned scan that has already passed this row starts again
  // rather than adopting stale sums.
  ++changes_;
  std::optional<Previous> previous;
  // This must come before the upsert, which overwrites the old bytes and duration. Without tallies
  // there is nothing to correct, and the look-up is spared.
  if (tallies_ || recorded_) previous = previousRow(s.path);
  {
    auto st = db_.cached(kUpsert);
    st->bindAll(s.cameraId, formatDbTime(s.start), formatDbTime(s.end()), s.durationMs, s.bytes, s.path,
                toString(s.kind), s.quality, s.lens, s.codec, s.audioCodec);
    st->run();
  }
  // A row under another camera's id keeps that id, so every bound below the new row's length is raised to it. A
  // bound above a camera's longest row only widens its window's look-up a little; clearing them would make the
  // next playback of each camera read all its rows again.
  for (auto& [camera, bound] : longest_) bound = std::max(bound, s.durationMs);
  // Once the scan gave every camera's bound, a camera without one had no rows: this row is its longest.
  if (boundsComplete_) longest_.try_emplace(s.cameraId, std::max<std::int64_t>(0, s.durationMs));
  // An existing row keeps its own camera, lens, quality and kind; it takes the new bytes and duration.
  SegmentTally now{s.cameraId, s.lens, s.quality, 1, s.bytes, s.durationMs};
  bool nowRecorded = s.kind == SegmentKind::segment && s.durationMs > 0;
  if (previous) {
    now.cameraId = previous->tally.cameraId;
    now.lens = previous->tally.lens;
    now.quality = previous->tally.quality;
    nowRecorded = previous->segmentKind && s.durationMs > 0;
  }
  if (tallies_) {
    if (!previous) {
      // The count stays the same for a row already known, so only the difference is added: growing
      // from 1000 to 1500 bytes adds 500.
      shift(*tallies_, now, 1);
    } else if (auto it = tallies_->find(StreamKey{now.cameraId, now.lens, now.quality}); it != tallies_->end()) {
      it->second.bytes += s.bytes - previous->tally.bytes;
      it->second.ms += s.durationMs - previous->tally.ms;
    }
  }
  if (recorded_) {
    // The old values go out and the new ones come in, each only if it qualifies. A row stored with
    // duration 0 and later given its length thus enters the recorded tally at that moment, and one
    // set back to 0 leaves it.
    if (previous && previous->recorded) shift(*recorded_, previous->tally, -1);
    if (nowRecorded) shift(*recorded_, now, 1);
  }
}

void SegmentIndex::deleteByPath(std::string_view path) {
  ++changes_;
  std::optional<Previous> previous;
  // The row's stream and sizes are gone after the DELETE, so they are fetched first. A path
  // without a row gives nothing and leaves the tallies alone.
  if (tallies_ || recorded_) previous = previousRow(path);
  {
    auto st = db_.cached("DELETE FROM segments WHERE path = ?");
    st->bindAll(path);
    st->run();
  }
  if (!previous) return;
  if (tallies_) {
    auto it = tallies_->find(StreamKey{previous->tally.cameraId, previous->tally.lens, previous->tally.quality});
    if (it != tallies_->end()) shift(*tallies_, previous->tally, -1);
  }
  if (recorded_ && previous->recorded) shift(*recorded_, previous->tally, -1);
}

void SegmentIndex::deleteByPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  try {
    // All paths go or none do: an exception leaves the transaction uncommitted.
    Transaction tx(db_);
    for (const auto& p : paths) deleteByPath(p);
    tx.commit();
  } catch (...) {
    forgetTallies();  // they followed rows that the rollback brought back
    throw;
  }
}

// The map returned is the live one: add and deleteByPath change it in place and may erase entries,
// so a caller should not delete rows while walking it.
const std::map<StreamKey, SegmentTally>& SegmentIndex::tallies() {
  if (!tallies_) buildTallies();
  return *tallies_;
}

// Both tallies from one scan: on months of footage a scan holds the loop for a noticeable time, so it is paid once.
// The rows are summed here as they come rather than by a GROUP BY, which would first sort every row, holding
// megabytes of them in memory.
void SegmentIndex::buildTallies() {
  TallyScan scan;
  // In SQLite a negative LIMIT means no limit, so this one call reads the whole table.
  scanTallies(scan, -1);
  adoptTallies(std::move(scan));
}

// Does one portion of the scan and returns true once both tallies stand. With 1000 rows and
// portions of 400 it reads 400, 400 and 200, and the short portion ends it; with exactly 800 rows
// a third call reads none and ends it.
bool SegmentIndex::buildTalliesStep(int rows) {
  if (tallies_ && recorded_) {
    scan_.reset();  // built at once in between
    return true;
  }
  if (!scan_) {
    scan_ = std::make_unique<TallyScan>();
  } else if (scan_->changes != changes_) {
    // Rows the scan has passed may have moved: it begins again, and after a few such starts reads the rest at once
    // rather than chase a busy index.
    if (scan_->restarts == 3) {
      scan_.reset();
      buildTallies();
      return true;
    }
    const int restarts = scan_->restarts + 1;
    *scan_ = TallyScan{};
    scan_->restarts = restarts;
  }
  // Taken before reading, so that a write after this portion shows up as a difference on the next
  // call.
  scan_->changes = changes_;
  // At least one row per call: with 0 the end test would never hold, and a negative number would
  // lift the limit.
  rows = std::max(1, rows);
  // A full portion may have more rows behind it; only a short one proves that the end was reached.
  if (scanTallies(*scan_, rows) >= rows) return false;
  adoptTallies(std::move(*scan_));
  scan_.reset();
  return true;
}

int SegmentIndex::scanTallies(TallyScan& scan, int limit) {
  auto st = db_.cached(
      "SELECT rowid, camera_id, lens, quality, kind, duration_ms, bytes FROM segments WHERE rowid > ?1 ORDER BY rowid "
      "LIMIT ?2");
  // Starting after the last row id read, rather than skipping a number of rows, keeps a late
  // portion as cheap as the first.
  st->bind(1, scan.through).bind(2, limit);
  // The scan also gives each camera's longest segment, which the first window of a camera would otherwise read
  // from every one of its rows.
  // Rows of one stream mostly come one after another: the map is looked up when the stream changes.
  std::optional<StreamKey> key;
  // These point into the maps of `scan`. Entries of a std::map do not move when others are
  // inserted, so they stay valid until the stream changes and they are set anew.
  SegmentTally* allOf = nullptr;
  SegmentTally* recordedOf = nullptr;
  std::int64_t* longestOf = nullptr;
  int read = 0;
  while (st->step()) {
    ++read;
    // The cursor moves with every row, so the next portion neither repeats nor misses one.
    scan.through = st->integer(0).value_or(scan.through);
    {
      const auto camera = st->view(1);
      const auto lens = st->view(2);
      const auto quality = st->view(3);
      const std::string_view cameraText = camera.value_or(""), qualityText = quality.value_or("sub");
      if (!key || key->cameraId != cameraText || key->quality != qualityText ||
          key->lens.has_value() != lens.has_value() || (lens && *key->lens != *lens)) {
        key = StreamKey{std::string(cameraText), lens ? std::optional<std::string>(*lens) : std::nullopt,
                        std::string(qualityText)};
        // try_emplace finds the existing entry when a stream comes back, later in this portion or
        // in another one, so its sums go on instead of starting over.
        allOf = &scan.all.try_emplace(*key, SegmentTally{key->cameraId, key->lens, key->quality}).first->second;
        // Cleared with the stream, or the next recorded row would be added to the previous
        // stream's tally.
        recordedOf = nullptr;
        longestOf = &scan.longest.try_emplace(key->cameraId, 0).first->second;
      }
    }
    const auto durationMs = st->integer(5);
    const std::int64_t ms = durationMs.value_or(0), bytes = st->integer(6).value_or(0);
    allOf->count += 1;
    allOf->bytes += bytes;
    allOf->ms += ms;
    const auto kind = st->view(4);
    if (kind && *kind == "segment" && durationMs) *longestOf = std::max(*longestOf, *durationMs);
    if (kind && *kind != "eventImage" && *kind != "clip" && durationMs && *durationMs > 0) {
      // Created on the first row that qualifies, so a stream holding only images or clips has no
      // recorded tally.
      if (!recordedOf)
        recordedOf =
            &scan.recorded.try_emplace(*key, SegmentTally{key->cameraId, key->lens, key->quality}).first->second;
      recordedOf->count += 1;
      recordedOf->bytes += bytes;
      recordedOf->ms += ms;
    }
  }
  return read;
}

// Must follow the end of the scan with no write in between, since from here on the sums are only
// corrected by differences. The bounds are replaced too, which brings any that add had left too
// high back to the true longest.
void SegmentIndex::adoptTallies(TallyScan&& scan) {
  tallies_ = std::move(scan.all);
  recorded_ = std::move(scan.recorded);
  longest_ = std::move(scan.longest);
  // From now on a camera missing from longest_ has no rows, which add relies on to set a new
  // camera's bound without a query.
  boundsComplete_ = true;
}

void SegmentIndex::ensureRecorded() {
  if (!recorded_) buildTallies();
}

// Covers only segments of positive duration, whereas streamTallies counts every kind of row.
std::vector<StreamTally> SegmentIndex::recordedTallies() {
  ensureRecorded();
  std::vector<StreamTally> out;
  for (const auto& [key, t] : *recorded_) out.push_back(StreamTally{t.cameraId, t.lens, t.quality, t.bytes, t.ms});
  return out;
}

std::vector<std::string> SegmentIndex::cameraIdsWithRows() {
  std::vector<std::string> out;
  // Only the last id is compared, which is enough as long as StreamKey sorts by camera first, so
  // that all streams of one camera stand together. Cameras that have only clips or images are
  // included.
  for (const auto& [key, t] : tallies())
    if (out.empty() || out.back() != key.cameraId) out.push_back(key.cameraId);
  return out;
}

// Pages through a camera's rows, oldest first and without clips; `after` is the start and path of
// the last row already seen.
std::vector<Segment> SegmentIndex::oldestOf(std::string_view cameraId,
                                            const std::optional<std::pair<UtcTime, std::string>>& after, int limit) {
  if (!after) {
    auto st =
        db_.cached("SELECT * FROM segments WHERE camera_id = ?1 AND kind != 'clip' ORDER BY start_utc, path LIMIT ?2");
    st->bind(1, cameraId).bind(2, limit);
    return readRows(*st);
  }
  // The path breaks ties: after (10:00:00, "a") comes a row "b" of the same start. The >= test is
  // needed beside the OR, or an earlier row with a greater path would come back. Unlike an offset,
  // this cursor skips nothing when rows already seen are deleted.
  auto st = db_.cached(
      "SELECT * FROM segments WHERE camera_id = ?1 AND kind != 'clip' AND start_utc >= ?2 AND (start_utc > ?2 OR "
      "path > ?3) ORDER BY start_utc, path LIMIT ?4");
  st->bind(1, cameraId).bind(2, formatDbTime(after->first)).bind(3, after->second).bind(4, limit);
  return readRows(*st);
}

std::vector<std::string> SegmentIndex::segmentPaths(SegmentKind kind) {
  auto st = db_.prepare("SELECT path FROM segments WHERE kind = ? ORDER BY start_utc");
  st.bindAll(toString(kind));
  std::vector<std::string> out;
  while (st.step())
    if (auto p = st.text(0)) out.push_back(std::move(*p));
  return out;
}

std::vector<std::pair<std::string, UtcTime>> SegmentIndex::segmentPathsAfter(const std::optional<std::string>& after,
                                                                             int limit) {
  std::vector<std::pair<std::string, UtcTime>> out;
  auto read = [&](Statement& st) {
    while (st.step()) {
      auto path = st.text(0);
      if (!path) continue;
      const auto start = st.text(1);
      // A missing or unreadable start gives the epoch instead of dropping the row, so every path
      // is still reported.
      out.emplace_back(std::move(*path), start ? parseDbTime(*start).value_or(UtcTime{}) : UtcTime{});
    }
  };
  if (after) {
    auto st = db_.cached(
        "SELECT path, start_utc FROM segments WHERE path > ? AND kind = 'segment' ORDER BY path "
        "LIMIT ?");
    st->bind(1, *after).bind(2, limit);
    read(*st);
  } else {
    // Without a cursor, null paths are excluded by name; the other query needs no such test,
    // because a comparison with null is never true.
    auto st = db_.cached(
        "SELECT path, start_utc FROM segments WHERE path IS NOT NULL AND kind = 'segment' ORDER BY "
        "path LIMIT ?");
    st->bind(1, limit);
    read(*st);
  }
  return out;
}

std::optional<Segment> SegmentIndex::latestOf(std::string_view cameraId) {
  auto st =
      db_.cached("SELECT * FROM segments WHERE camera_id = ? AND kind = 'segment' ORDER BY start_utc DESC LIMIT 1");
  st->bindAll(cameraId);
  if (!st->step()) return std::nullopt;
  return readRow(*st);
}

// With a bound taken earlier from maxRowId, rows added since with higher ids are not counted.
bool SegmentIndex::anyDeletable(std::int64_t upToRowId) {
  auto st = db_.cached("SELECT 1 FROM segments WHERE rowid <= ? AND kind != 'clip' LIMIT 1");
  st->bindAll(upToRowId);
  return st->step();
}

std::int64_t SegmentIndex::maxRowId() {
  auto st = db_.cached("SELECT COALESCE(MAX(rowid), 0) AS n FROM segments");
  return st->step() ? st->integer("n").value_or(0) : 0;
}

// Strictly longer than `ms`, over all cameras, paged by start and path in the same way as
// oldestOf.
std::vector<Segment> SegmentIndex::longerThan(std::int64_t ms, int limit,
                                              const std::optional<std::pair<UtcTime, std::string>>& after) {
  if (!after) {
    auto st = db_.cached(
        "SELECT * FROM segments WHERE kind = 'segment' AND duration_ms > ?1 ORDER BY start_utc, path LIMIT ?2");
    st->bind(1, ms).bind(2, limit);
    return readRows(*st);
  }
  auto st = db_.cached(
      "SELECT * FROM segments WHERE kind = 'segment' AND duration_ms > ?1 AND start_utc >= ?2 AND (start_utc > ?2 OR "
      "path > ?3) ORDER BY start_utc, path LIMIT ?4");
  st->bind(1, ms).bind(2, formatDbTime(after->first)).bind(3, after->second).bind(4, limit);
  return readRows(*st);
}

// Asks the table, since the tallies are kept per stream and do not tell clips from other rows.
std::int64_t SegmentIndex::clipBytes() {
  auto st = db_.cached("SELECT COALESCE(SUM(bytes), 0) AS n FROM segments WHERE kind = 'clip'");
  return st->step() ? st->integer("n").value_or(0) : 0;
}

int SegmentIndex::moveCamera(std::string_view from, std::string_view to) {
  const int moved = db_.run("UPDATE segments SET camera_id = ? WHERE camera_id = ?", to, from);
  // The tallies are keyed by camera, and the moved rows may join streams that `to` already has, so
  // they are forgotten rather than shifted. Only the camera id changes; each row keeps its path.
  forgetTallies();
  return moved;
}

// Sums all kinds, clips and images included. The first call may have to scan the table; later ones
// only add up the streams.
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
