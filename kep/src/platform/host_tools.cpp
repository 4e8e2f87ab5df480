/*
 * Reads the version out of ffmpeg's own output, keeps the latest one for the whole process, and
 * builds the health answer and its warning from it. HostTools::read looks for the program afresh
 * but runs nothing: the version it reports is whatever the last check stored.
 */
#include "platform/host_tools.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace kep {
namespace {

std::optional<FfmpegVersion>& remembered() {
  static std::optional<FfmpegVersion> version;
  return version;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<FfmpegVersion> FfmpegVersion::parse(std::string_view output) {
  constexpr std::string_view prefix = "ffmpeg version ";
  if (!output.starts_with(prefix)) return std::nullopt;
  auto rest = output.substr(prefix.size());
  std::size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  if (end == 0) return std::nullopt;
  FfmpegVersion v{std::string(rest.substr(0, end)), std::nullopt};

  std::string_view t = v.text;
  if (!t.empty() && (t[0] == 'n' || t[0] == 'v')) t.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < t.size() && isDigit(t[digits])) ++digits;
  // A digit must follow the dot: "n6.1" gives major 6, while a text such as "2024-01-git" keeps
  // its text and has no major.
  if (digits > 0 && digits + 1 < t.size() && t[digits] == '.' && isDigit(t[digits + 1])) {
    int major = 0;
    // Stops adding digits once the value reaches 100000, so a long run cannot overflow the int:
    // "123456789.0" ends at 123456.
    for (std::size_t i = 0; i < digits && major < 100000; ++i) major = major * 10 + (t[i] - '0');
    v.major = major;
  }
  return v;
}

std::optional<FfmpegVersion> rememberedFfmpegVersion() { return remembered(); }
void rememberFfmpegVersion(std::optional<FfmpegVersion> version) { remembered() = std::move(version); }

HostTools HostTools::read(const std::optional<std::vector<std::string>>& path, std::optional<HostPlatform> platform) {
  HostTools tools;
  tools.ffmpegPath = findExecutable("ffmpeg", FindExecutableOptions{path, std::nullopt, std::nullopt, platform});
  tools.ffmpegFound = tools.ffmpegPath.has_value();
  // A remembered version is left out when the program is no longer found.
  if (tools.ffmpegFound) tools.ffmpegVersion = rememberedFfmpegVersion();
  return tools;
}

nlohmann::json HostTools::toJson() const {
  nlohmann::json j = nlohmann::json::object();
  j["ffmpeg"] = ffmpegFound;
  if (ffmpegVersion) j["ffmpegVersion"] = ffmpegVersion->text;
  return j;
}

std::vector<std::string> ffmpegWarnings(const HostTools& tools) {
  // An unknown major gives no warning, since nothing shows that it is too old.
  if (!tools.ffmpegVersion || !tools.ffmpegVersion->major || *tools.ffmpegVersion->major >= kFfmpegMinimumMajor)
    return {};
  return {"ffmpeg " + tools.ffmpegVersion->text + " is older than " + std::to_string(kFfmpegMinimumMajor) +
          ".0: the recorder's read timeout is not honoured there, so a camera that goes half-open can leave a "
          "recorder writing nothing"};
}

}  // namespace kep
