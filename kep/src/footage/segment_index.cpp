#include "footage/segment_index.h"

#include "state/hub_database.h"

namespace kep {

std::string_view toString(SegmentKind) noexcept { return "segment"; }
SegmentKind segmentKindFromText(std::optional<std::string_view>) noexcept { return SegmentKind::segment; }
SegmentIndex::SegmentIndex(HubDatabase& db) : db_(db) {}
std::vector<Segment> SegmentIndex::all() { return {}; }
std::vector<Segment> SegmentIndex::segmentsOf(std::string_view) { return {}; }
std::vector<Segment> SegmentIndex::allOf(std::string_view) { return {}; }
std::vector<Segment> SegmentIndex::inRange(std::string_view, UtcTime, UtcTime, const std::optional<std::string>&,
                                           const std::optional<std::string>&) {
  return {};
}
std::vector<std::string> SegmentIndex::days(std::string_view, std::chrono::seconds) { return {}; }
std::optional<Segment> SegmentIndex::byPath(std::string_view) { return std::nullopt; }
bool SegmentIndex::contains(std::string_view) { return false; }
void SegmentIndex::add(const Segment&) {}
void SegmentIndex::deleteByPath(std::string_view) {}
const std::map<StreamKey, SegmentTally>& SegmentIndex::tallies() {
  if (!tallies_) tallies_.emplace();
  return *tallies_;
}
std::int64_t SegmentIndex::totalBytes() { return 0; }
std::int64_t SegmentIndex::totalCount() { return 0; }
std::vector<StreamTally> SegmentIndex::streamTallies() { return {}; }
std::int64_t SegmentIndex::clipCount() { return 0; }
std::vector<Segment> SegmentIndex::query(std::string_view, std::string_view) { return {}; }
std::optional<SegmentTally> SegmentIndex::previousRow(std::string_view) { return std::nullopt; }
std::vector<Segment> trimOverlaps(std::vector<Segment> rows) { return rows; }

}  // namespace kep
