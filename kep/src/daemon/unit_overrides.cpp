/*
 * Checks a fixed list of unit names in one folder and builds a warning for each that is present as
 * a full unit, changing nothing on disk.
 */
#include "daemon/unit_overrides.h"

#include <system_error>

namespace kep {

namespace fs = std::filesystem;

std::vector<std::string> unitOverrideWarnings(const fs::path& dir) {
  static const char* const kUnits[] = {"nvhub.service",      "nvhub-updater.service", "nvhub-updater.path",
                                       "nvhub-time.service", "nvhub-time.path",       "nvhub-disk.service",
                                       "nvhub-disk.path",    "nvhub-power.service",   "nvhub-power.path"};
  std::vector<std::string> out;
  for (const char* unit : kUnits) {
    const std::string path = (dir / unit).string();
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to /dev/null shows up as a link. A
    // missing entry has neither accepted type and is skipped.
    const auto type = fs::symlink_status(path, ec).type();
    bool counts = type == fs::file_type::regular;
    if (type == fs::file_type::symlink) {
      // The link's text is compared as written, without resolving it; a failed read sets ec, which
      // counts as an override.
      const auto target = fs::read_symlink(path, ec);
      counts = ec || target != "/dev/null";  // a masked unit is no override
    }
    if (counts)
      out.push_back("warning: " + path +
                    " is a full unit that overrides the package's own, so systemd runs that copy and not what this "
                    "version installed. Move it aside and run systemctl daemon-reload (reinstalling the package does "
                    "this); drop-ins belong in " +
                    path + ".d");
  }
  return out;
}

}  // namespace kep
