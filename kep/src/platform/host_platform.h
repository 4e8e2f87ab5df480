#pragma once

// The hub's thin layer over the machine it runs on: which host platform it serves, finding programs on the
// search path, owner-only files, whether the hub runs as root, and path operations shared by many areas.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kep {

enum class HostPlatform { linux, windows, macos };

// "HostPlatform.linux" and so on.
std::string_view toString(HostPlatform platform) noexcept;

// The platform this build serves. The other branches exist so the same operations can be driven as if on
// another host.
inline constexpr HostPlatform kDetectedPlatform = HostPlatform::linux;

// The file names tried for an executable: on windows "name.exe" then "name" (only "name" when it already ends
// in ".exe", any case); elsewhere the name alone.
std::vector<std::string> executableNames(HostPlatform platform, std::string_view name);

struct FindExecutableOptions {
  std::optional<std::vector<std::string>> path = std::nullopt;    // directories searched in place of the search path
  std::optional<std::string> pathVariable = std::nullopt;         // in place of $PATH (unset $PATH reads as empty)
  std::optional<std::string> executableDirectory = std::nullopt;  // windows only: the folder searched last
  std::optional<HostPlatform> platform = std::nullopt;
};

// The first existing file for the executable (links followed), or none. Empty directories are skipped: an
// empty search-path entry never means the working directory.
std::optional<std::string> findExecutable(std::string_view name, const FindExecutableOptions& options = {});

// True when the hub runs with user id 0, asked once of "id -u" and remembered for the life of the process.
bool runsAsRoot();
// The uncached question, against a named "id" program: true only for exit 0 and an output of "0".
bool askRunsAsRoot(const std::string& idProgram);

// Makes a directory 0700 and anything else 0600 through "chmod". Never throws; a failure is logged.
void restrictToOwner(const std::string& path) noexcept;

// "/x", "\\server\share" and "C:\x" or "c:/x" are absolute; anything else is not.
bool isAbsolutePath(std::string_view path) noexcept;

// The non-empty segments of a path split at slashes and backslashes alike.
std::vector<std::string> pathParts(std::string_view path);
// The last segment, or the path itself when it has none ("/" and "" give themselves).
std::string baseName(std::string_view path);

// The text without the white space around it.
std::string_view trimSpace(std::string_view s);

}  // namespace kep
