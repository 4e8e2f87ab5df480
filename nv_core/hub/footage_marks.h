#pragma once

// The marks of one recorded stream on a timeline: where footage is missing and why, where recording resumed,
// and which segments are still being written. Shared with the phone app so both draw the same marks from the
// same rules. Pure: no clock, no I/O.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nv_core/models/iso_time.h"

namespace nv {

// A stretch covered by footage.
struct RecordedSpan {
  UtcTime start{};
  UtcTime end{};
  bool operator==(const RecordedSpan&) const = default;
};

// A gap as the gap log reports it; an open gap ends at the time of the request.
struct FootageGap {
  UtcTime from{};
  UtcTime to{};
  std::optional<std::string> cause;
};

// A segment being written, and when its file closes.
struct OpenFootage {
  UtcTime start{};
  UtcTime closesAt{};
  nlohmann::ordered_json toJson() const;
  bool operator==(const OpenFootage&) const = default;
};

// A stretch without footage longer than three seconds; the cause is the gap log's, absent when no gap explains it.
struct FootageSilence {
  UtcTime from{};
  UtcTime to{};
  std::optional<std::string> cause;
  nlohmann::ordered_json toJson() const;
  bool operator==(const FootageSilence&) const = default;
};

struct FootageMarks {
  std::vector<FootageSilence> silences;  // by start
  std::vector<UtcTime> starts;           // where recording resumed after a silence
  std::vector<OpenFootage> open;         // by start

  static FootageMarks build(const std::vector<RecordedSpan>& spans, const std::vector<FootageGap>& gaps,
                            const std::vector<OpenFootage>& open);
  nlohmann::ordered_json toJson() const;
};

// Footage that resumes within this long counts as continuous; only silences longer than it are shown.
inline constexpr std::chrono::seconds kFootageTolerance{3};

// The spans with empty ones dropped, sorted, and those that meet within `tolerance` joined.
std::vector<RecordedSpan> mergeSpans(std::vector<RecordedSpan> spans, std::chrono::microseconds tolerance);
// The parts of `range` that the merged, sorted spans leave uncovered, in time order.
std::vector<RecordedSpan> uncoveredParts(RecordedSpan range, const std::vector<RecordedSpan>& spans);

}  // namespace nv
