/*
 * Hands restored paths to the account that should own the state folder: it does nothing unless the
 * process is root, settles on one uid and gid for the whole call, then applies them path by path.
 */
#include "backup/restore_host.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host_platform.h"

namespace kep {

namespace fs = std::filesystem;

SystemRestoreHost::SystemRestoreHost(std::string user) : user_(std::move(user)) {}

void SystemRestoreHost::giveToHubUser(const fs::path& stateDir, const std::vector<fs::path>& paths) {
  if (paths.empty() || !runsAsRoot()) return;
  uid_t uid = 0;
  gid_t gid = 0;
  if (std::find(paths.begin(), paths.end(), stateDir) != paths.end()) {
    // A folder the restore made goes to the hub's user; with no such user on this box, it stays root's.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(user_.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return;
    uid = found->pw_uid;
    gid = found->pw_gid;
  } else {
    // A state folder that was there before the restore sets the owner: its uid and gid are copied,
    // whatever account they name.
    struct stat st {};
    if (::stat(stateDir.c_str(), &st) != 0) return;
    uid = st.st_uid;
    gid = st.st_gid;
  }
  const std::string owner = std::to_string(uid) + ":" + std::to_string(gid);
  for (const auto& p : paths) {
    // The first failure throws, and the paths before it keep their new owner.
    if (::lchown(p.c_str(), uid, gid) != 0) {
      const int err = errno;
      throw fs::filesystem_error(
          "could not give the restored files to " + owner + ": " + p.string() + ": " + std::strerror(err), stateDir,
          std::error_code(err, std::generic_category()));
    }
  }
}

}  // namespace kep
