#pragma once

// What the hub found of the ffmpeg that recording and stills depend on. The ffmpeg check itself runs
// asynchronously and is in ffmpeg_check.h.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_platform.h"

namespace kep {

struct FfmpegVersion {
  std::string text;          // the word after "ffmpeg version "
  std::optional<int> major;  // known when the text reads [n|v]<digits>.<digit>...

  // The version from "ffmpeg -version" output, or none when the output does not begin "ffmpeg version ".
  static std::optional<FfmpegVersion> parse(std::string_view output);
  bool operator==(const FfmpegVersion&) const = default;
};

// Majors below this cannot detect a half-open camera (their -timeout is the listen timeout).
inline constexpr int kFfmpegMinimumMajor = 5;

// The version remembered by the last ffmpeg check (none before the first or after one that found nothing).
std::optional<FfmpegVersion> rememberedFfmpegVersion();
void rememberFfmpegVersion(std::optional<FfmpegVersion> version);

struct HostTools {
  bool ffmpegFound = false;
  std::optional<std::string> ffmpegPath;
  std::optional<FfmpegVersion> ffmpegVersion;

  // ffmpeg on the search path (or in the given directories) with the remembered version.
  static HostTools read(const std::optional<std::vector<std::string>>& path = std::nullopt,
                        std::optional<HostPlatform> platform = std::nullopt);
  // {"ffmpeg": found} and "ffmpegVersion" when a version is known.
  nlohmann::json toJson() const;
};

// Warnings for the health answer: one when the known major is below the minimum.
std::vector<std::string> ffmpegWarnings(const HostTools& tools);

}  // namespace kep
