#include "daemon/stale_files.h"

#include <string_view>
#include <system_error>

namespace kep {

namespace fs = std::filesystem;

namespace {

// "<base>.tmp-<pid>" as the remote keys write them.
bool isPidTemporary(std::string_view name, std::string_view base) {
  const std::string prefix = std::string(base) + ".tmp-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return name.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
}

void removeIfThere(const fs::path& path, std::vector<std::string>& removed) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory) return;
  if (fs::remove(path, ec)) removed.push_back(path.string());
}

}  // namespace

std::vector<std::string> removeStaleTemporaries(const fs::path& stateDir) {
  std::vector<std::string> removed;
  // The media engine's configuration and the restream account, written beside their final names.
  removeIfThere(stateDir / "go2rtc.yaml.tmp", removed);
  removeIfThere(stateDir / "keys" / "restream.tmp", removed);
  // Requests to the root-side helpers that were never handed over.
  for (const char* helper : {"disk", "power"}) removeIfThere(stateDir / helper / "request.part", removed);
  // The remote-access keys, named after the process that wrote them.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stateDir / "keys", ec)) {
    if (isPidTemporary(entry.path().filename().string(), "remote.json")) removeIfThere(entry.path(), removed);
  }
  return removed;
}

}  // namespace kep
