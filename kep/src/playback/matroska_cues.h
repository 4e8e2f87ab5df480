#pragma once
// What a finished Matroska segment's own elements answer without ffprobe: its keyframes, its audio's packets, its
// video's codec and height. The keyframes a finished Matroska segment lists in its own index. The recorders' ffmpeg
// writes the index (the Cues) as it closes a file, one cue point for every keyframe of the video track, at the
// keyframe's presentation time: the same times ffprobe reports for the packets flagged as keyframes. Reading a few
// kilobytes of the file answers where its keyframes lie without starting ffprobe. A file still being written, or one
// whose writer was stopped before it closed it, has no index yet: it gives none, and the caller asks ffprobe instead.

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

// Whether a Matroska file has an audio track, and whether one of them carries a packet anywhere in it: what
// ffprobe's count of the audio's packets over an interval from the start tells (it counts from the first audio
// packet, and reads to the end when there is none). Read from the clusters, which are whole in a closed file: none
// for a file still being written or cut short, a damaged one, or no Matroska file.
struct MatroskaAudio {
  bool track = false;
  bool packets = false;
  friend bool operator==(const MatroskaAudio&, const MatroskaAudio&) = default;
};
std::optional<MatroskaAudio> matroskaAudio(const ReadAt& read, std::uint64_t fileSize);
std::optional<MatroskaAudio> matroskaFileAudio(const std::string& path);

// The first video track's codec as ffprobe names it ("h264", "hevc") and its height, from the file's track list:
// none for another codec, a file whose tags carry a bit rate (which ffprobe would report), or no Matroska file.
struct MatroskaVideo {
  std::string codec;
  std::int64_t height = 0;
  friend bool operator==(const MatroskaVideo&, const MatroskaVideo&) = default;
};
std::optional<MatroskaVideo> matroskaVideo(const ReadAt& read, std::uint64_t fileSize);
std::optional<MatroskaVideo> matroskaFileVideo(const std::string& path);

}  // namespace kep
