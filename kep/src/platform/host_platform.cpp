/*
 * Finds programs on a search path, tells whether the hub runs as root, restricts files to their
 * owner and takes paths apart. The search takes the host platform as an option, so the Windows
 * rules for names, separators and the extra folder can be followed on Linux too. The root check
 * and the owner restriction run id and chmod synchronously, so their caller waits for the program.
 */
#include "platform/host_platform.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "nv_core/logging.h"
#include "platform/process.h"
#include "nv_core/text/text.h"

namespace kep {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) { return nv::text::lower(s); }

// Keeps empty parts: "a::b" split at ':' gives "a", "" and "b", and an empty text gives one empty
// part. findExecutable skips those.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string ownExecutableDirectory() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return self.parent_path().string();
}

bool isFile(const std::string& candidate) {
  std::error_code ec;
  return fs::is_regular_file(candidate, ec);
}

}  // namespace

std::string_view toString(HostPlatform platform) noexcept {
  switch (platform) {
    case HostPlatform::linux: return "HostPlatform.linux";
    case HostPlatform::windows: return "HostPlatform.windows";
    case HostPlatform::macos: return "HostPlatform.macos";
  }
  return "HostPlatform.linux";
}

std::vector<std::string> executableNames(HostPlatform platform, std::string_view name) {
  if (platform != HostPlatform::windows) return {std::string(name)};
  if (lower(name).ends_with(".exe")) return {std::string(name)};
  return {std::string(name) + ".exe", std::string(name)};
}

std::optional<std::string> findExecutable(std::string_view name, const FindExecutableOptions& options) {
  const HostPlatform platform = options.platform.value_or(kDetectedPlatform);
  const bool windows = platform == HostPlatform::windows;
  std::vector<std::string> dirs;
  if (options.path) {
    dirs = *options.path;
  } else {
    std::string variable;
    if (options.pathVariable) {
      variable = *options.pathVariable;
    } else if (const char* env = std::getenv("PATH")) {
      variable = env;
    }
    dirs = splitAt(variable, windows ? ';' : ':');
  }
  if (windows) dirs.push_back(options.executableDirectory.value_or(ownExecutableDirectory()));

  const auto names = executableNames(platform, name);
  for (std::string dir : dirs) {
    if (dir.empty()) continue;
    // On windows the separator follows the directory's own style: "C:/tools" is joined with a
    // slash, "C:\tools" with a backslash.
    const char sep = (windows && dir.find('/') == std::string::npos) ? '\\' : '/';
    if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    // All names are tried in one directory before the next, so on windows a bare "name" in an
    // earlier directory wins over "name.exe" in a later one.
    for (const auto& n : names) {
      std::string candidate = dir + sep + n;
      if (isFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool askRunsAsRoot(const std::string& idProgram) {
  try {
    auto r = runProcessSync(idProgram, {"-u"});
    return r.exitCode == 0 && trimSpace(r.out) == "0";
  } catch (const ProcessError&) {
    return false;
  }
}

bool runsAsRoot() {
  // The static is set on the first call only. A failure to run id counts as false and is
  // remembered as well.
  static const bool answer = askRunsAsRoot("id");
  return answer;
}

void restrictToOwner(const std::string& path) noexcept {
  try {
    std::error_code ec;
    // With the error code given, a path that cannot be examined counts as no directory and gets
    // 600.
    const std::string mode = fs::is_directory(path, ec) ? "700" : "600";
    const std::string what = "could not chmod " + mode + " " + path + ": ";
    try {
      // "--" so that a path beginning with "-" is never read as an option.
      auto r = runProcessSync("chmod", {mode, "--", path});
      if (r.exitCode != 0) nv::coreLog(what + std::string(trimSpace(r.err)));
    } catch (const ProcessError& e) {
      nv::coreLog(what + e.what());
    }
  } catch (...) {
    // Never fails its caller; the file keeps its mode.
  }
}

bool isAbsolutePath(std::string_view path) noexcept {
  if (path.empty()) return false;
  if (path[0] == '/') return true;
  if (path.starts_with("\\\\")) return true;
  // Besides refusing a bare "C:", this guards the reads of path[1] and path[2] below. "C:x" passes
  // here but has no separator after the colon, so it is not absolute.
  if (path.size() <= 2) return false;
  const unsigned char first = static_cast<unsigned char>(path[0]);
  const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::vector<std::string> pathParts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last segment is closed like the others.
  // "/a//b" gives "a" and "b", because a segment of no length is dropped.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string baseName(std::string_view path) {
  auto parts = pathParts(path);
  return parts.empty() ? std::string(path) : parts.back();
}

std::string_view trimSpace(std::string_view s) { return nv::text::trim(s); }

}  // namespace kep
