#pragma once
// Temporary files that the hub's own writers leave when a run is cut short between a write and its rename: the
// start removes them, so a half-written secret never stays behind in the state directory.

#include <filesystem>
#include <string>
#include <vector>

namespace kep {

// Removes the leftovers under the state directory (links themselves, never what they point to) and returns the
// paths removed. Only names of the hub's own making are touched.
std::vector<std::string> removeStaleTemporaries(const std::filesystem::path& stateDir);

}  // namespace kep
