// ffmpeg's standard error carries text from the camera's stream (titles, metadata), so the line reader and the
// segment clock take any bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "footage/segment_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kep::SegmentClock clock;
  std::optional<kep::FfmpegLevel> previous;
  const kep::UtcTime now{std::chrono::seconds{1'700'000'000}};
  std::size_t start = 0;
  while (start <= input.size()) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const auto line = kep::FfmpegLine::parse(input.substr(start, end - start), previous);
    previous = line.level;
    if (auto learned = clock.observe(line.text, now)) (void)clock.startOf(*learned);
    (void)kep::segmentNameTime(line.text);
    (void)kep::cameraDirName(line.text);
    (void)kep::lensDirName(line.text);
    start = end + 1;
  }
  return 0;
}
