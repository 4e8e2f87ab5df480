// Any bytes as a footage file, through the readings of its own keyframe index, its audio's blocks and its track
// list: a damaged file decides every size and position the reader follows. Nothing may crash or read outside the
// file, and an answer is in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "playback/matroska_cues.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  kep::ReadAt read = [&file](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
    if (offset > file.size()) std::abort();  // the reader never asks beyond the end it was told
    return file.substr(offset, length);
  };
  const auto keys = kep::matroskaKeyframes(read, file.size());
  if (keys && (keys->empty() || !std::is_sorted(keys->begin(), keys->end()))) std::abort();
  const auto audio = kep::matroskaAudio(read, file.size());
  if (audio && audio->packets && !audio->track) std::abort();
  const auto video = kep::matroskaVideo(read, file.size());
  if (video && (video->codec.empty() || video->height <= 0)) std::abort();
  return 0;
}
