#pragma once
// Taking a backup: the plan (what goes in, a consistent snapshot of the database taken on a connection of its
// own), the archive written to an owner-only file, and the name it gets.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/backup_manifest.h"
#include "backup/tar.h"
#include "state/db_time.h"

namespace kep {

// A refusal; what() is "NV-KEP-019: " and the message.
class BackupFailed : public std::runtime_error {
 public:
  explicit BackupFailed(std::string message);
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

struct BackupSummary {
  std::int64_t schemaVersion = 0;
  std::int64_t devices = 0;
  std::int64_t cameras = 0;
};

// Owns the snapshot file until dispose() (or its destruction) deletes it.
class BackupPlan {
 public:
  BackupPlan(BackupManifest manifest, std::vector<TarSource> sources, std::filesystem::path snapshot);
  ~BackupPlan();
  BackupPlan(BackupPlan&&) noexcept;
  BackupPlan& operator=(BackupPlan&&) = delete;
  BackupPlan(const BackupPlan&) = delete;

  const BackupManifest& manifest() const { return manifest_; }
  // The archive, produced on demand; the plan must outlive it.
  GzipTarStream stream() const;
  void dispose() noexcept;

 private:
  BackupManifest manifest_;
  std::vector<TarSource> sources_;
  std::filesystem::path snapshot_;
};

struct HubBackup {
  std::filesystem::path stateDir;
  std::string hubVersion;
  Clock now = dbNow;
  std::string hostname;

  // Throws BackupFailed or std::filesystem::filesystem_error.
  BackupPlan plan() const;
};

// Writes "VACUUM INTO" the snapshot path from a second connection, then counts in the snapshot. Throws
// SqliteError.
BackupSummary snapshotDatabase(const std::filesystem::path& database, const std::filesystem::path& snapshot);
BackupEntry backupEntryFor(const std::string& name, const std::filesystem::path& file);
// Plain files (links followed) directly in the folder, without ".part" names; none for a missing folder.
std::vector<std::string> filesIn(const std::filesystem::path& folder);
// "nvhub-backup-<id>-YYYYMMDD-HHMMSS.tar.gz" in UTC.
std::string hubBackupFileName(std::string_view hubId, UtcTime createdAt);
// Writes the archive under "<target>.part" (owner-only from its first byte) and renames it into place; returns
// the target. Throws BackupFailed, std::filesystem::filesystem_error or the stream's error.
std::filesystem::path writeBackupFile(const HubBackup& backup, const std::filesystem::path& destination);
// The machine's host name, or "" when it has none.
std::string machineHostName();

}  // namespace kep
