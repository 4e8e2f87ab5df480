#pragma once
// The keyframes a finished Matroska segment lists in its own index. The recorders' ffmpeg writes the index (the
// Cues) as it closes a file, one cue point for every keyframe of the video track, at the keyframe's presentation
// time: the same times ffprobe reports for the packets flagged as keyframes. Reading a few kilobytes of the file
// answers where its keyframes lie without starting ffprobe. A file still being written, or one whose writer was
// stopped before it closed it, has no index yet: it gives none, and the caller asks ffprobe instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kep {

// `length` bytes of the file from `offset`, fewer at its end; none when the read failed.
using ReadAt = std::function<std::optional<std::string>(std::uint64_t offset, std::size_t length)>;

// The presentation times of the first video track's keyframes, ascending, in whole milliseconds as ffprobe rounds
// them; none when the file holds no index for its video (or is no Matroska file, or is damaged).
std::optional<std::vector<std::chrono::microseconds>> matroskaKeyframes(const ReadAt& read, std::uint64_t fileSize);

// The same, read from a file; none when it cannot be opened or read.
std::optional<std::vector<std::chrono::microseconds>> matroskaFileKeyframes(const std::string& path);

}  // namespace kep
