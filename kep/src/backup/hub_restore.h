#pragma once
// Restoring a backup into a state folder while no hub runs: the archive's verification, what the folder holds
// now, and a restore that stages every member before it replaces anything and undoes what it did on a failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/backup_manifest.h"
#include "backup/tar.h"
#include "state/db_time.h"

namespace kep {

inline constexpr std::string_view kBackupNotVerified = "NV-KEP-021";
inline constexpr std::string_view kRestoreRefused = "NV-KEP-020";
// Far above a large hub's database, far below what would exhaust a small box.
inline constexpr std::size_t kRestoreUnpackCap = std::size_t{1} << 30;
// The cap, or the smaller one a test sets in NVHUB_TEST_RESTORE_CAP_MB (it can only shorten it).
std::size_t restoreUnpackCap();

// what() is the code, ": " and the message.
class RestoreRefused : public std::runtime_error {
 public:
  RestoreRefused(std::string_view code, std::string message);
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// The manifest at the front is read whole, up to this.
inline constexpr std::uint64_t kManifestCap = std::uint64_t{16} << 20;

struct VerifiedBackup {
  BackupManifest manifest;
  std::filesystem::path archive;     // read again, member by member, by the restore
  std::vector<std::string> members;  // without manifest.json, in archive order
};

// Streams the archive once, holding none of its members. Throws RestoreRefused, or the filesystem error of a
// file that does not read. `refuseNewerSchema` false only checks the archive (a backup reading back what it
// wrote).
VerifiedBackup verifyBackup(const std::filesystem::path& archive, std::size_t unpackCap = restoreUnpackCap(),
                            bool refuseNewerSchema = true);

enum class StateOccupancy { empty, unclaimed, inUse };
struct StateInspection {
  StateOccupancy occupancy = StateOccupancy::empty;
  std::optional<std::string> hubId;
  std::int64_t devices = 0;
  std::int64_t cameras = 0;
};
StateInspection inspectState(const std::filesystem::path& stateDir);

class RestoreHost {
 public:
  virtual ~RestoreHost() = default;
  // Throws std::filesystem::filesystem_error when the paths cannot be handed over.
  virtual void giveToHubUser(const std::filesystem::path& stateDir,
                             const std::vector<std::filesystem::path>& paths) = 0;
};

struct RestoreReport {
  std::vector<std::filesystem::path> restored;
  bool remoteOn = false;
  std::optional<std::filesystem::path> movedAside;
};

// Stamps the remote switches' change records in the restored database with the note; whether remote access is on.
using NoteSwitchesRestored =
    std::function<bool(const std::filesystem::path& database, UtcTime at, const std::string& note)>;

class HubRestore {
 public:
  HubRestore(std::filesystem::path stateDir, RestoreHost& host, NoteSwitchesRestored noteSwitches, Clock now = dbNow,
             std::size_t unpackCap = restoreUnpackCap());
  // Holds the folder's lock throughout: refused while a hub or a backup holds it. Throws RestoreRefused or
  // std::filesystem::filesystem_error; on a failure the folder is as it was.
  RestoreReport restore(const VerifiedBackup& backup, bool force);

 private:
  std::filesystem::path state_;
  RestoreHost& host_;
  NoteSwitchesRestored noteSwitches_;
  Clock now_;
  std::size_t unpackCap_;
};

// The state entries a restore replaces, in order.
const std::vector<std::string>& restoredStateEntries();
// What the remote-access switches record of the restore.
std::string restoreNote(std::string_view hostname, UtcTime createdAt);

}  // namespace kep
