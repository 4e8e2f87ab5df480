#pragma once

// The hub's record of every footage file it owns on the recordings disk (recorded segments, event stills, kept
// clips), one row each in the `segments` table, with per-stream tallies of count, bytes and milliseconds kept
// in memory so space questions need no scan. Times are stored as UTC text of one fixed width (milliseconds), so
// the queries compare them as text.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/db_time.h"

namespace kep {

class HubDatabase;
class Statement;

enum class SegmentKind { segment, eventImage, clip };

std::string_view toString(SegmentKind kind) noexcept;  // "segment", "eventImage", "clip"
// Any other text, and none, reads as `segment`.
SegmentKind segmentKindFromText(std::optional<std::string_view> text) noexcept;

struct Segment {
  std::string cameraId;
  UtcTime start{};
  std::int64_t durationMs = 0;
  std::int64_t bytes = 0;
  std::string path;  // relative to the recordings root, forward slashes
  SegmentKind kind = SegmentKind::segment;
  std::string quality = "sub";
  std::optional<std::string> lens;
  std::optional<std::string> codec;
  std::optional<std::string> audioCodec;

  UtcTime end() const { return start + std::chrono::milliseconds(durationMs); }
  friend bool operator==(const Segment&, const Segment&) = default;
  // Member by member: a month's timeline puts some 8,000 pairs of rows back in order, and std::swap's three
  // whole moves through a temporary showed in its profile.
  friend void swap(Segment& a, Segment& b) noexcept {
    using std::swap;
    swap(a.cameraId, b.cameraId);
    swap(a.start, b.start);
    swap(a.durationMs, b.durationMs);
    swap(a.bytes, b.bytes);
    swap(a.path, b.path);
    swap(a.kind, b.kind);
    swap(a.quality, b.quality);
    swap(a.lens, b.lens);
    swap(a.codec, b.codec);
    swap(a.audioCodec, b.audioCodec);
  }
};

// One stream as the tallies key it; an absent lens sorts before, and never equals, any lens text.
struct StreamKey {
  std::string cameraId;
  std::optional<std::string> lens;
  std::string quality;
  friend auto operator<=>(const StreamKey&, const StreamKey&) = default;
};

struct SegmentTally {
  std::string cameraId;
  std::optional<std::string> lens;
  std::string quality;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  std::int64_t ms = 0;
};

// What retention reads of one stream.
struct StreamTally {
  std::string cameraId;
  std::optional<std::string> lens;
  std::string quality;
  std::int64_t bytes = 0;
  std::int64_t ms = 0;
  friend bool operator==(const StreamTally&, const StreamTally&) = default;
};

class SegmentIndex {
 public:
  explicit SegmentIndex(HubDatabase& db);
  ~SegmentIndex();

  // Every row of every kind in start order, untrimmed.
  std::vector<Segment> all();
  // The camera's `segment` rows, overlaps trimmed.
  std::vector<Segment> segmentsOf(std::string_view cameraId);
  // The camera's rows of every kind, its `segment` rows overlaps trimmed.
  std::vector<Segment> allOf(std::string_view cameraId);
  // The camera's `segment` rows overlapping [from, to), of one lens and one quality when given, trimmed, ordered
  // by start, then lens, then the order they were added. What a timeline lists: without their audio codec.
  std::vector<Segment> inRange(std::string_view cameraId, UtcTime from, UtcTime to,
                               const std::optional<std::string>& lens = std::nullopt,
                               const std::optional<std::string>& quality = std::nullopt);
  // As above, into `rows`: what it held is written over, its rows' text storage reused, so a caller that reads
  // window after window does not allocate each row's text again.
  void inRange(std::vector<Segment>& rows, std::string_view cameraId, UtcTime from, UtcTime to,
               const std::optional<std::string>& lens = std::nullopt,
               const std::optional<std::string>& quality = std::nullopt);
  // The latest end among the camera's `segment` rows (trimmed, as `segmentsOf` reads them) of that lens and
  // quality when given; none without such a row. Read from the end of the (camera, start) index, so a camera's
  // months of rows are not walked.
  std::optional<UtcTime> latestEnd(std::string_view cameraId, const std::optional<std::string>& lens = std::nullopt,
                                   const std::optional<std::string>& quality = std::nullopt);
  // Days ("YYYY-MM-DD") on which a segment starts or ends in the viewer's time, `offset` east of UTC.
  std::vector<std::string> days(std::string_view cameraId, std::chrono::seconds offset);

  // The row of that path (the primary key), or none: how new files are told from indexed ones.
  std::optional<Segment> byPath(std::string_view path);
  bool contains(std::string_view path);

  // Inserts the row, or updates end, duration and bytes of the row already under its path.
  void add(const Segment& segment);
  void deleteByPath(std::string_view path);
  // Many rows in one transaction: one commit, not one per row, while a cleanup drops thousands.
  void deleteByPaths(const std::vector<std::string>& paths);

  const std::map<StreamKey, SegmentTally>& tallies();
  // The tallies' scan `rows` rows at a time, for a caller that lets the loop serve between two calls: true once
  // the tallies are built. A change to the index between two calls starts the scan again.
  bool buildTalliesStep(int rows);
  std::int64_t totalBytes();
  std::int64_t totalCount();
  std::vector<StreamTally> streamTallies();
  // The same per stream over the rows of kind `segment` with a positive duration: what the recorders wrote.
  std::vector<StreamTally> recordedTallies();
  std::int64_t clipCount();
  // For code that changed rows behind the index: the next use rebuilds the tallies.
  void forgetTallies() noexcept {
    ++changes_;
    tallies_.reset();
    recorded_.reset();
    longest_.clear();
    boundsComplete_ = false;
  }

  // Small reads for the cleanup, each served by the (camera, start) index so none scans the table.
  // The camera ids that have rows, from the tallies.
  std::vector<std::string> cameraIdsWithRows();
  // Up to `limit` of the camera's rows other than clips after (start, path) `after` (or from the first), by start
  // and then path.
  std::vector<Segment> oldestOf(std::string_view cameraId, const std::optional<std::pair<UtcTime, std::string>>& after,
                                int limit);
  // The paths of the rows of one kind (`segment` unless told), by start: no other column is read.
  std::vector<std::string> segmentPaths(SegmentKind kind = SegmentKind::segment);
  // Up to `limit` rows of kind `segment` in the primary key's order (bytewise by path), after the path `after`
  // when given: path and start only.
  std::vector<std::pair<std::string, UtcTime>> segmentPathsAfter(const std::optional<std::string>& after, int limit);
  // The camera's `segment` row that started last, or none.
  std::optional<Segment> latestOf(std::string_view cameraId);
  // Whether a row other than a clip is left among those written up to the given row id (a pass's snapshot).
  bool anyDeletable(std::int64_t upToRowId);
  std::int64_t maxRowId();
  // Up to `limit` rows of kind `segment` indexed longer than `ms`, by start and then path; with `after` (a start
  // and path), those that come after it.
  std::vector<Segment> longerThan(std::int64_t ms, int limit,
                                  const std::optional<std::pair<UtcTime, std::string>>& after = std::nullopt);
  std::int64_t clipBytes();
  // Files the rows under one camera id to another; gives the rows moved. The tallies are rebuilt at next use.
  int moveCamera(std::string_view from, std::string_view to);

 private:
  std::vector<Segment> query(std::string_view sql, std::string_view cameraId);
  struct Previous {
    SegmentTally tally;
    bool segmentKind = false;
    bool recorded = false;  // kind `segment` with a positive duration
  };
  std::optional<Previous> previousRow(std::string_view path);
  void ensureRecorded();
  // What a scan of the rows has summed so far (in the source).
  struct TallyScan;
  void buildTallies();
  // Sums up to `limit` rows (all when negative) into the scan; gives the rows read.
  int scanTallies(TallyScan& scan, int limit);
  void adoptTallies(TallyScan&& scan);
  // The camera's longest `segment` row, kept once read: it bounds a window's query from below. Deletions leave
  // it as it is, which only loosens the bound.
  std::int64_t longestMs(std::string_view cameraId);

  HubDatabase& db_;
  std::optional<std::map<StreamKey, SegmentTally>> tallies_;
  std::optional<std::map<StreamKey, SegmentTally>> recorded_;
  std::map<std::string, std::int64_t, std::less<>> longest_;
  bool boundsComplete_ = false;      // every camera with rows has its bound, from the tallies' scan on
  std::unique_ptr<TallyScan> scan_;  // a scan in batches under way
  std::uint64_t changes_ = 0;        // writes through the index, and tallies forgotten
};

// Shortens each `segment` row that runs into the next one of its stream (camera, lens, quality), so the same
// seconds are never counted twice; other rows and the order of the list stay as they are.
std::vector<Segment> trimOverlaps(std::vector<Segment> rows);

}  // namespace kep
