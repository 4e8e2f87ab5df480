/*
 * Works out the timeline marks of a stream from its recorded spans, its logged gaps and the
 * segments still being written. FootageMarks::build first merges all footage into sorted, separate
 * stretches, then cuts the logged gaps to what those leave uncovered, and last adds the holes no
 * gap explains. Both cutting steps go through uncoveredParts, which relies on the order mergeSpans
 * gives. The toJson methods write times as ISO text.
 */
#include "nv_core/hub/footage_marks.h"

#include <algorithm>

namespace nv {

namespace {

bool longerThanTolerance(UtcTime from, UtcTime to) { return to - from > kFootageTolerance; }

}  // namespace

nlohmann::ordered_json OpenFootage::toJson() const {
  nlohmann::ordered_json j;
  j["start"] = formatIsoUtc(start);
  j["closesAt"] = formatIsoUtc(closesAt);
  return j;
}

nlohmann::ordered_json FootageSilence::toJson() const {
  nlohmann::ordered_json j;
  j["from"] = formatIsoUtc(from);
  j["to"] = formatIsoUtc(to);
  if (cause) j["cause"] = *cause;
  return j;
}

nlohmann::ordered_json FootageMarks::toJson() const {
  nlohmann::ordered_json j;
  j["silences"] = nlohmann::ordered_json::array();
  for (const auto& s : silences) j["silences"].push_back(s.toJson());
  j["starts"] = nlohmann::ordered_json::array();
  for (const auto& t : starts) j["starts"].push_back(formatIsoUtc(t));
  j["open"] = nlohmann::ordered_json::array();
  for (const auto& o : open) j["open"].push_back(o.toJson());
  return j;
}

// With a tolerance of 3 s, 0-10 and 13-20 join into 0-20 because 10 + 3 reaches 13; a start just
// past 13 stays apart.
std::vector<RecordedSpan> mergeSpans(std::vector<RecordedSpan> spans, std::chrono::microseconds tolerance) {
  // An empty span left in could bridge two others: 12-12 between 0-10 and 15-20 would join them at
  // 3 s.
  std::erase_if(spans, [](const RecordedSpan& s) { return !(s.start < s.end); });
  std::stable_sort(spans.begin(), spans.end(),
                   [](const RecordedSpan& a, const RecordedSpan& b) { return a.start < b.start; });
  std::vector<RecordedSpan> out;
  out.reserve(spans.size());
  for (const auto& s : spans) {
    if (!out.empty() && out.back().end + tolerance >= s.start) {
      // A span lying inside the previous one must not pull its end back.
      if (out.back().end < s.end) out.back().end = s.end;
      continue;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<RecordedSpan> uncoveredParts(RecordedSpan range, const std::vector<RecordedSpan>& spans) {
  std::vector<RecordedSpan> out;
  // The cursor marks how far the range is dealt with. Range 0-100 with spans 10-20 and 50-120
  // gives 0-10 and 20-50; the cursor then stands at 120, so no tail is added.
  UtcTime cursor = range.start;
  for (const auto& s : spans) {
    if (cursor >= s.end) continue;
    if (s.start >= range.end) break;
    if (cursor < s.start) out.push_back(RecordedSpan{cursor, s.start});
    cursor = s.end;
  }
  if (cursor < range.end) out.push_back(RecordedSpan{cursor, range.end});
  return out;
}

FootageMarks FootageMarks::build(const std::vector<RecordedSpan>& spans, const std::vector<FootageGap>& gaps,
                                 const std::vector<OpenFootage>& open) {
  // A segment being written counts as covered up to the time its file closes.
  std::vector<RecordedSpan> covered = mergeSpans(spans, kFootageTolerance);
  for (const auto& o : open) covered.push_back(RecordedSpan{o.start, o.closesAt});
  covered = mergeSpans(std::move(covered), kFootageTolerance);

  std::vector<RecordedSpan> holes;
  // Holes lie only between two covered stretches; time before the first or after the last shows as
  // silence only when a logged gap covers it.
  for (std::size_t i = 0; i + 1 < covered.size(); ++i)
    if (longerThanTolerance(covered[i].end, covered[i + 1].start))
      holes.push_back(RecordedSpan{covered[i].end, covered[i + 1].start});

  FootageMarks marks;
  // A gap shows only where footage is really missing, cut to those stretches.
  for (const auto& g : gaps)
    for (const auto& part : uncoveredParts(RecordedSpan{g.from, g.to}, covered))
      if (longerThanTolerance(part.start, part.end))
        marks.silences.push_back(FootageSilence{part.start, part.end, g.cause});

  // A hole 100-200 with a logged gap 120-150 yields that gap with its cause, plus 100-120 and
  // 150-200 without one. Overlapping gaps are merged first, as uncoveredParts needs.
  std::vector<RecordedSpan> explainedParts;
  for (const auto& s : marks.silences) explainedParts.push_back(RecordedSpan{s.from, s.to});
  const auto explained = mergeSpans(std::move(explainedParts), std::chrono::microseconds(0));
  for (const auto& hole : holes)
    for (const auto& part : uncoveredParts(hole, explained))
      if (longerThanTolerance(part.start, part.end))
        marks.silences.push_back(FootageSilence{part.start, part.end, std::nullopt});

  std::stable_sort(marks.silences.begin(), marks.silences.end(),
                   [](const FootageSilence& a, const FootageSilence& b) { return a.from < b.from; });

  // Recording resumed at a span's start when a silence began before it and ended no earlier than 3 s before it.
  for (const auto& span : covered) {
    // Silences never reach into covered time, so one that passes this test ends within the 3 s
    // before the span: a gap ending at 198 still marks a span starting at 200.
    const bool resumed = std::any_of(marks.silences.begin(), marks.silences.end(), [&](const FootageSilence& s) {
      return s.from < span.start && s.to >= span.start - kFootageTolerance;
    });
    if (resumed) marks.starts.push_back(span.start);
  }

  marks.open = open;
  std::stable_sort(marks.open.begin(), marks.open.end(),
                   [](const OpenFootage& a, const OpenFootage& b) { return a.start < b.start; });
  return marks;
}

}  // namespace nv
