#pragma once
// Full systemd units in the administrator's folder shadow the packaged ones; the start warns about each.

#include <filesystem>
#include <string>
#include <vector>

namespace kep {

// One warning line per unit in `dir` that is a regular file, or a link whose target is not exactly /dev/null
// (an unreadable link counts).
std::vector<std::string> unitOverrideWarnings(const std::filesystem::path& dir = "/etc/systemd/system");

}  // namespace kep
