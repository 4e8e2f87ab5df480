#pragma once
// The manifest at the front of every backup, and the member names a backup may carry.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/db_time.h"

namespace kep {

inline constexpr std::string_view kBackupFormat = "norvalight-hub-backup";
inline constexpr std::int64_t kBackupFormatVersion = 1;

struct BackupEntry {
  std::string path;
  std::int64_t bytes = 0;
  std::string sha256;  // lower-case hex as written
  nlohmann::ordered_json toJson() const;
};

struct BackupManifest {
  std::int64_t formatVersion = kBackupFormatVersion;
  std::string hubId;
  std::string fingerprint;
  std::string hubVersion;
  std::int64_t schemaVersion = 0;
  UtcTime createdAt{};
  std::string hostname;
  std::int64_t devices = 0;
  std::int64_t cameras = 0;
  std::vector<BackupEntry> entries;  // in member order

  nlohmann::ordered_json toJson() const;
  // The bytes of manifest.json: two-space indents, no final line break.
  std::string encode() const;
  // Throws BackupFormatError.
  static BackupManifest fromJson(const nlohmann::json& j);
  const BackupEntry* entry(std::string_view path) const;
};

// ISO-8601 UTC with three fraction digits, six when the microseconds are not zero.
std::string backupTimeText(UtcTime t);

struct BackupPaths {
  // "nvhub.db", "keys/<name>", "shares/<name>.cred", each segment plain.
  static bool allowed(std::string_view name);
};

}  // namespace kep
