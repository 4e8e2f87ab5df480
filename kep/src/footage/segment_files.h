#pragma once

// Where a recorded stream's footage lives below the recordings root, how its segment files are named and read
// back into times, and the segment clock: a per-recorder memory of each segment's exact start, learned from
// ffmpeg's own log lines, so the index holds a start better than the second in the file name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/db_time.h"

namespace kep {

// A camera id as a folder name: only ASCII letters, digits, "_" and "-" remain (others become one "-", runs
// collapse, none at either end), never empty ("camera"). Nothing in it can climb out of the recordings root.
// Bounded and one-to-one: an id those replacements would merge with another, or a long one, gets a hash suffix
// (nv::boundedIdName); the usual ids keep the folder they always had.
std::string cameraDirName(std::string_view cameraId);

// A lens as a folder name: characters other than ASCII letters, digits, "_", "." and "-" become "_". A name made
// only of dots ("", ".", "..") becomes "_", so a lens can never name the folder itself or its parent.
std::string lensDirName(std::string_view lens);

// The stream's folder relative to the root: the camera's folder, then "/" and the lens's folder when it has a
// lens, then "/" and the quality unless it is "sub". The quality is the recording service's own ("main", "sub").
std::string streamFolder(std::string_view cameraId, const std::optional<std::string>& lens, std::string_view quality);

// What ffmpeg's segment muxer is given after the stream folder, with TZ=UTC, so both name one instant alike.
inline constexpr std::string_view kSegmentNamePattern = "/%Y-%m-%dT%H-%M-%SZ.mkv";

// "2024-01-02T03-04-05Z.mkv": the UTC second of the time.
std::string segmentFileName(UtcTime t);

// Lenient: the last component of a path or name, ".mkv" removed wherever it stands, must read
// "YYYY-MM-DDTHH-MM-SSZ". Fields beyond their unit carry over as calendar arithmetic does.
std::optional<UtcTime> segmentNameTime(std::string_view pathOrName);

// Strict: a bare file name "YYYY-MM-DDTHH-MM-SSZ.mkv", nothing more.
std::optional<UtcTime> segmentFileTime(std::string_view fileName);

enum class FfmpegLevel { trace, debug, verbose, info, warning, error, fatal, panic };

std::string_view toString(FfmpegLevel level) noexcept;
// Up to and including `info`: informational; `warning` and above: problems.
inline bool isInformational(FfmpegLevel level) noexcept { return level <= FfmpegLevel::info; }

// One line of ffmpeg's standard error (run with "-loglevel level+..."), its level tag taken out.
struct FfmpegLine {
  FfmpegLevel level = FfmpegLevel::warning;
  std::string text;  // context prefixes as they stood, then the message

  // An untagged line takes the level of the line before it, or `warning` when there is none.
  static FfmpegLine parse(std::string_view line, std::optional<FfmpegLevel> previous);
};

class SegmentClock {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Before every ffmpeg start: forgets the input start and the current segment; learned starts stay.
  void reset();

  // Feeds one informational line read at `now`; gives the file name whose start it learned, if any.
  std::optional<std::string> observe(std::string_view text, UtcTime now);

  // The learned start for the last component of a path or name.
  std::optional<UtcTime> startOf(std::string_view pathOrName) const;

  const std::optional<UtcTime>& inputStart() const noexcept { return inputStart_; }
  const std::optional<std::string>& currentSegment() const noexcept { return currentSegment_; }
  // File name and start, first learned first.
  const std::vector<std::pair<std::string, UtcTime>>& starts() const noexcept { return starts_; }

 private:
  std::optional<UtcTime> inputStart_;
  std::optional<std::string> currentSegment_;
  std::vector<std::pair<std::string, UtcTime>> starts_;
};

// The start to index for a segment file of a recorder's stream: the clock's learned start when it lies within
// 10 s of the name's time, else the name's time. `namedOnce` is the recorder's own flag: the first fallback
// logs why the start is read from the name, to the second, and sets it. Absent for a name that is no segment.
std::optional<UtcTime> segmentStart(const SegmentClock& clock, std::string_view cameraId, std::string_view name,
                                    bool& namedOnce);

}  // namespace kep
