#include "footage/segment_files.h"

namespace kep {

std::string cameraDirName(std::string_view) { return "camera"; }
std::string lensDirName(std::string_view) { return "_"; }
std::string streamFolder(std::string_view cameraId, const std::optional<std::string>&, std::string_view) {
  return cameraDirName(cameraId);
}
std::string segmentFileName(UtcTime) { return {}; }
std::optional<UtcTime> segmentNameTime(std::string_view) { return std::nullopt; }
std::optional<UtcTime> segmentFileTime(std::string_view) { return std::nullopt; }
std::string_view toString(FfmpegLevel) noexcept { return "warning"; }
FfmpegLine FfmpegLine::parse(std::string_view line, std::optional<FfmpegLevel> previous) {
  return {previous.value_or(FfmpegLevel::warning), std::string(line)};
}
void SegmentClock::reset() {
  inputStart_.reset();
  currentSegment_.reset();
}
std::optional<std::string> SegmentClock::observe(std::string_view, UtcTime) { return std::nullopt; }
std::optional<UtcTime> SegmentClock::startOf(std::string_view) const { return std::nullopt; }
std::optional<UtcTime> segmentStart(const SegmentClock&, std::string_view, std::string_view, bool&) {
  return std::nullopt;
}

}  // namespace kep
