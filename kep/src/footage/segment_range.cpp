#include "footage/segment_index.h"

#include <algorithm>
#include <unordered_map>

#include "state/hub_database.h"
#include "state/sqlite.h"

// A window of the index as the timeline, playback and exports read it, and the trimming of overlapping rows.

namespace kep {

using namespace std::chrono;

std::vector<Segment> trimOverlaps(std::vector<Segment> rows) {
  // A camera has a few streams, each the first row of its members: found by comparing, not by building a key.
  std::vector<std::vector<std::size_t>> streams;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Segment& r = rows[i];
    if (r.kind != SegmentKind::segment) continue;
    auto same = [&](const std::vector<std::size_t>& members) {
      const Segment& first = rows[members.front()];
      return first.quality == r.quality && first.lens == r.lens && first.cameraId == r.cameraId;
    };
    auto it = std::find_if(streams.begin(), streams.end(), same);
    if (it == streams.end()) it = streams.insert(streams.end(), std::vector<std::size_t>{});
    it->push_back(i);
  }
  // Shortened durations by path: the same path may stand twice only if the table lied, and then both shrink.
  std::unordered_map<std::string, std::int64_t> shortened;
  for (auto& members : streams) {
    const auto byStart = [&](std::size_t a, std::size_t b) { return rows[a].start < rows[b].start; };
    // A window of the index comes in start order already.
    if (!std::is_sorted(members.begin(), members.end(), byStart))
      std::stable_sort(members.begin(), members.end(), byStart);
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

std::vector<Segment> SegmentIndex::inRange(std::string_view cameraId, UtcTime from, UtcTime to,
                                           const std::optional<std::string>& lens,
                                           const std::optional<std::string>& quality) {
  std::vector<Segment> rows;
  inRange(rows, cameraId, from, to, lens, quality);
  return rows;
}

void SegmentIndex::inRange(std::vector<Segment>& rows, std::string_view cameraId, UtcTime from, UtcTime to,
                           const std::optional<std::string>& lens, const std::optional<std::string>& quality) {
  // Numbered throughout, as ?4 and ?5 each stand twice. The upper bound is an hour late so the segment after
  // the window is there for the trimming; the lower one is the window's start less the camera's longest
  // segment, so the index serves the window rather than every older row of the camera.
  const std::string upper = formatDbTime(to + hours{1});
  const std::string lower = formatDbTime(from - milliseconds(longestMs(cameraId)));
  // segments_camera_timeline holds every column read here, in (start, lens) order: a month of rows is read from
  // the index alone, without a look-up of each row in the table or a sort. The camera and the kind are the ones
  // asked for, so they are not read back.
  auto st = db_.cached(
      "SELECT rowid, start_utc, duration_ms, bytes, path, quality, lens, codec FROM segments "
      "WHERE camera_id = ?1 AND start_utc < ?2 AND start_utc >= ?6 AND end_utc > ?3 AND "
      "kind = 'segment' AND (?4 IS NULL OR lens = ?4) AND (?5 IS NULL OR quality = ?5) ORDER BY start_utc, lens");
  st->bind(1, cameraId).bind(2, upper).bind(3, formatDbTime(from)).bind(4, lens).bind(5, quality).bind(6, lower);
  // The index alone counts the rows of the range, so a month's rows are read into room made once.
  {
    auto count =
        db_.cached("SELECT COUNT(*) FROM segments WHERE camera_id = ?1 AND start_utc < ?2 AND start_utc >= ?3");
    count->bind(1, cameraId).bind(2, upper).bind(3, lower);
    if (count->step()) rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, count->integer(0).value_or(0))));
  }
  // Rows of equal start and lens come in the index's order past those columns; they are put back in the order
  // they were added (rowid), as a read of the table gave them, so the answer does not hang on the plan.
  std::vector<std::int64_t> rowids;
  rowids.reserve(rows.capacity());
  std::vector<std::pair<std::size_t, std::size_t>> ties;
  std::string previousStart;
  DbTimeReader times;
  // Rows the vector already holds are written over, their text kept where it fits: no allocation per path.
  std::size_t used = 0;
  while (st->step()) {
    const std::string_view startText = st->view(1).value_or("");
    auto start = times.read(startText);
    if (!start) continue;
    const std::optional<std::string_view> rowLens = st->view(6);
    const bool tied = used > 0 && startText == previousStart && rows[used - 1].lens == rowLens;
    previousStart.assign(startText);
    Segment& s = used < rows.size() ? rows[used] : rows.emplace_back();
    ++used;
    s.cameraId.assign(cameraId);
    s.start = *start;
    s.durationMs = st->integer(2).value_or(0);
    s.bytes = st->integer(3).value_or(0);
    s.path.assign(st->view(4).value_or(""));
    s.kind = SegmentKind::segment;
    s.quality.assign(st->view(5).value_or("sub"));
    assignText(s.lens, rowLens);
    assignText(s.codec, st->view(7));
    s.audioCodec.reset();
    rowids.push_back(st->integer(0).value_or(0));
    if (!tied) continue;
    if (!ties.empty() && ties.back().second == used - 1)
      ++ties.back().second;
    else
      ties.emplace_back(used - 2, used);
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(used), rows.end());
  for (const auto& [first, last] : ties) {
    // Most runs are the few streams of one instant: put in order where they stand.
    if (last - first <= 8) {
      for (std::size_t i = first + 1; i < last; ++i)
        for (std::size_t j = i; j > first && rowids[j] < rowids[j - 1]; --j) {
          std::swap(rowids[j], rowids[j - 1]);
          swap(rows[j], rows[j - 1]);
        }
      continue;
    }
    std::vector<std::size_t> order(last - first);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = first + i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rowids[a] < rowids[b]; });
    std::vector<Segment> run;
    run.reserve(order.size());
    for (std::size_t i : order) run.push_back(std::move(rows[i]));
    std::move(run.begin(), run.end(), rows.begin() + static_cast<std::ptrdiff_t>(first));
  }
  rows = trimOverlaps(std::move(rows));
  std::erase_if(rows, [&](const Segment& s) { return !(s.start < to && s.end() > from); });
}

}  // namespace kep
