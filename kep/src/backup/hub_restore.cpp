#include "backup/hub_restore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "state/hub_database.h"
#include "state/sqlite.h"

namespace kep {

namespace fs = std::filesystem;

namespace {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string trimmed(std::string_view t) {
  const auto first = t.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1));
}

[[noreturn]] void notVerified(std::string message) { throw RestoreRefused(kBackupNotVerified, std::move(message)); }

fs::filesystem_error systemError(const std::string& what, const fs::path& path, int err) {
  return fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void makeOwnerOnlyFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("cannot create the folder", dir, errno);
  if (::chmod(dir.c_str(), 0700) != 0) throw systemError("cannot make the folder owner-only", dir, errno);
}

// Written whole and flushed, owner-only from its first byte.
void writeFlushed(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw systemError("cannot write", file, errno);
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    throw systemError(what, file, err);
  };
  if (::fchmod(fd, 0600) != 0) fail("cannot make the file owner-only");
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush");
  if (::close(fd) != 0) throw systemError("cannot write", file, errno);
}

struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close_v2(db);
  }
};

std::int64_t countOrZero(sqlite3* db, const char* sql) {
  try {
    Statement st(db, sql);
    return st.step() ? st.integer(0).value_or(0) : 0;
  } catch (const SqliteError&) {
    return 0;
  }
}

std::string stamp(UtcTime t) {
  const std::string s = formatDbTime(t);
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) + s.substr(17, 2);
}

}  // namespace

RestoreRefused::RestoreRefused(std::string_view code, std::string message)
    : std::runtime_error(std::string(code) + ": " + message), code_(code), message_(std::move(message)) {}

std::size_t restoreUnpackCap() {
  if (const char* v = std::getenv("NVHUB_TEST_RESTORE_CAP_MB"); v && *v) {
    std::size_t mb = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), mb);
    if (ec == std::errc() && *end == '\0' && mb > 0 && mb < (kRestoreUnpackCap >> 20)) return mb << 20;
  }
  return kRestoreUnpackCap;
}

const std::vector<std::string>& restoredStateEntries() {
  static const std::vector<std::string> kEntries{"keys",         "shares",      "nvhub.db",  "nvhub.db-wal",
                                                 "nvhub.db-shm", "go2rtc.yaml", "wall.json", "host-profile.json"};
  return kEntries;
}

VerifiedBackup verifyBackup(std::string_view fileBytes, std::size_t unpackCap, bool refuseNewerSchema) {
  VerifiedBackup out;
  std::vector<TarEntry> members;
  try {
    out.tar = std::make_shared<const std::string>(gunzip(fileBytes, unpackCap));
    members = readTar(*out.tar);
  } catch (const BackupFormatError& e) {
    notVerified(std::string("this is not a hub backup: ") + e.what());
  }
  if (members.empty() || members.front().name != "manifest.json")
    notVerified("this is not a hub backup: no manifest.json at the front");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(members.front().bytes);
  } catch (const nlohmann::json::exception& e) {
    notVerified(std::string("the manifest does not read: ") + e.what());
  }
  if (!j.is_object()) notVerified("the manifest is not an object");
  try {
    out.manifest = BackupManifest::fromJson(j);
  } catch (const BackupFormatError& e) {
    notVerified(std::string("the manifest does not read: ") + e.what());
  }
  const BackupManifest& m = out.manifest;
  if (m.formatVersion > kBackupFormatVersion)
    notVerified("this backup is format " + std::to_string(m.formatVersion) +
                " and this hub reads up to 1: it was made by a newer hub. Install that version here first.");
  std::set<std::string> seen;
  for (std::size_t i = 1; i < members.size(); ++i) {
    const TarEntry& t = members[i];
    if (!seen.insert(t.name).second) notVerified(t.name + " appears twice");
    if (!BackupPaths::allowed(t.name)) notVerified(t.name + " is not a file a hub backup may carry");
    const BackupEntry* e = m.entry(t.name);
    if (!e) notVerified(t.name + " is not in the manifest");
    if (static_cast<std::int64_t>(t.bytes.size()) != e->bytes)
      notVerified(t.name + " is " + std::to_string(t.bytes.size()) + " bytes, the manifest says " +
                  std::to_string(e->bytes) + ": the archive is damaged or was altered");
    if (sha256Hex(t.bytes) != e->sha256)
      notVerified(t.name + " does not match its checksum: the archive is damaged or was altered");
    out.members.push_back(t);
  }
  for (const auto& e : m.entries)
    if (!seen.count(e.path)) notVerified(e.path + " is listed and missing");
  const TarEntry* id = nullptr;
  const TarEntry* db = nullptr;
  for (const auto& t : out.members) {
    if (t.name == "keys/hub_id") id = &t;
    if (t.name == "nvhub.db") db = &t;
  }
  if (!id || !db) notVerified("a hub backup carries keys/hub_id and nvhub.db; this has not");
  const std::string idText = trimmed(id->bytes);
  if (idText != m.hubId) notVerified("keys/hub_id says " + idText + ", the manifest says " + m.hubId);
  const auto schema = readSchemaVersion(db->bytes);
  if (!schema) notVerified("nvhub.db is not a SQLite database");
  if (*schema != m.schemaVersion)
    notVerified("nvhub.db is at schema " + std::to_string(*schema) + ", the manifest says " +
                std::to_string(m.schemaVersion));
  if (refuseNewerSchema && *schema > HubDatabase::kSchemaVersion)
    throw RestoreRefused(kRestoreRefused, "this backup was made by hub " + m.hubVersion + " (schema " +
                                              std::to_string(*schema) + ") and this hub runs schema " +
                                              std::to_string(HubDatabase::kSchemaVersion) + ". Install hub " +
                                              m.hubVersion + " or newer here, then restore.");
  return out;
}

StateInspection inspectState(const fs::path& stateDir) {
  StateInspection s;
  std::error_code ec;
  const bool hasId = fs::exists(stateDir / "keys" / "hub_id", ec);
  const bool hasDb = fs::exists(stateDir / "nvhub.db", ec);
  if (!hasId && !hasDb) return s;
  if (hasId) {
    std::ifstream in(stateDir / "keys" / "hub_id", std::ios::binary);
    s.hubId = trimmed(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  s.occupancy = StateOccupancy::unclaimed;
  if (!hasDb) return s;
  useSystemSqlite();
  Db d;
  // Immutable: the look leaves the folder byte for byte as it was (no -shm or -wal appears beside the file).
  std::string uri = "file:";
  for (char c : (stateDir / "nvhub.db").string()) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[c & 15];
    } else {
      uri += c;
    }
  }
  uri += "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &d.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    s.occupancy = StateOccupancy::inUse;
    return s;
  }
  s.devices = countOrZero(d.db, "SELECT count(*) FROM devices WHERE revoked = 0");
  s.cameras = countOrZero(d.db, "SELECT count(*) FROM cameras");
  if (s.devices > 0 || s.cameras > 0) s.occupancy = StateOccupancy::inUse;
  return s;
}

std::string restoreNote(std::string_view hostname, UtcTime createdAt) {
  std::string host(hostname);
  for (char& c : host)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return "a backup restore, on the Hub itself, from a backup of " + host + " made " + backupTimeText(createdAt);
}

bool noteSwitchesRestored(const fs::path& database, UtcTime at, const std::string& note) {
  useSystemSqlite();
  Db d;
  if (sqlite3_open_v2(database.c_str(), &d.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
  auto read = [&](const char* key) -> std::optional<std::string> {
    Statement st(d.db, "SELECT value FROM hub_settings WHERE key = ?");
    st.bind(1, key);
    return st.step() ? st.text(0) : std::nullopt;
  };
  std::optional<std::string> enabled, anywhere;
  try {
    enabled = read("remote.enabled");
    anywhere = read("remote.anywhere");
  } catch (const SqliteError&) {
    return false;
  }
  const std::string when = backupTimeText(at);
  auto put = [&](const char* key, const std::string& value) {
    Statement st(d.db, "INSERT INTO hub_settings (key, value) VALUES (?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind(1, key).bind(2, value);
    st.run();
  };
  if (enabled) {
    put("remote.changedAt", when);
    put("remote.changedBy", note);
  }
  if (anywhere) {
    put("remote.anywhereChangedAt", when);
    put("remote.anywhereChangedBy", note);
  }
  return enabled == std::optional<std::string>("1");
}

HubRestore::HubRestore(fs::path stateDir, RestoreHost& host, Clock now)
    : state_(std::move(stateDir)), host_(host), now_(std::move(now)) {}

RestoreReport HubRestore::restore(const VerifiedBackup& backup, bool force) {
  if (host_.isHubRunning())
    throw RestoreRefused(kRestoreRefused, "the hub is running. Stop it first: sudo systemctl stop nvhub");
  const StateInspection found = inspectState(state_);
  if (found.occupancy == StateOccupancy::inUse && !force)
    throw RestoreRefused(kRestoreRefused, state_.string() + " already holds hub " + found.hubId.value_or("?") +
                                              " with " + std::to_string(found.devices) + " paired device(s) and " +
                                              std::to_string(found.cameras) +
                                              " camera(s). Pass --force to replace it; the devices paired to it "
                                              "will have to pair again with the restored hub.");
  const UtcTime now = now_();
  std::error_code ec;
  const bool created = !fs::exists(state_, ec);
  if (created) fs::create_directories(state_);
  if (::chmod(state_.c_str(), 0700) != 0) throw systemError("cannot make the folder owner-only", state_, errno);

  // Everything is staged and flushed before anything in the folder is touched.
  const std::string tag = std::to_string(now.time_since_epoch().count());
  const fs::path staging = state_ / (".restore-" + tag);
  const fs::path holding = found.occupancy == StateOccupancy::inUse ? state_ / ("replaced-" + stamp(now))
                                                                    : state_ / (".restore-old-" + tag);
  std::vector<std::pair<fs::path, fs::path>> movedOld;  // (from, to)
  std::vector<fs::path> placed;
  auto undo = [&] {
    std::error_code e;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) fs::remove_all(*it, e);
    for (auto it = movedOld.rbegin(); it != movedOld.rend(); ++it) fs::rename(it->second, it->first, e);
    fs::remove_all(staging, e);
    if (movedOld.empty() || fs::is_empty(holding, e)) fs::remove(holding, e);
    if (created) fs::remove_all(state_, e);
  };
  RestoreReport report;
  try {
    makeOwnerOnlyFolder(staging);
    std::set<std::string> tops;
    for (const auto& m : backup.members) {
      const fs::path rel(m.name);
      const fs::path target = staging / rel;
      if (rel.has_parent_path() && !fs::exists(target.parent_path())) makeOwnerOnlyFolder(target.parent_path());
      writeFlushed(target, m.bytes);
      tops.insert(rel.begin()->string());
      report.restored.push_back(state_ / rel);
    }
    // The restore is recorded on the remote switches in the staged database, before it goes live.
    if (fs::exists(staging / "nvhub.db")) {
      report.remoteOn = noteSwitchesRestored(staging / "nvhub.db", now, restoreNote(backup.manifest.hostname,
                                                                                     backup.manifest.createdAt));
      for (const char* side : {"nvhub.db-wal", "nvhub.db-shm"})
        if (fs::exists(staging / side)) tops.insert(side);
    }
    // A folder the restore created goes to the hub's user, with everything staged; else the folder's owner.
    std::vector<fs::path> staged;
    if (created) staged.push_back(state_);
    for (const auto& t : tops) {
      if (fs::is_directory(staging / t))
        for (const auto& e : fs::recursive_directory_iterator(staging / t)) staged.push_back(e.path());
      staged.push_back(staging / t);
    }
    host_.giveToHubUser(state_, staged);

    // The swap: the old entries into the holding folder, then the staged ones into place.
    makeOwnerOnlyFolder(holding);
    for (const auto& name : restoredStateEntries()) {
      const fs::path from = state_ / name;
      if (!fs::exists(fs::symlink_status(from))) continue;
      fs::rename(from, holding / name);
      movedOld.emplace_back(from, holding / name);
    }
    for (const auto& t : tops) {
      fs::rename(staging / t, state_ / t);
      placed.push_back(state_ / t);
    }
  } catch (...) {
    undo();
    throw;
  }
  // Past the point of no return: what is left over is cleaned up without undoing the restore.
  fs::remove_all(staging, ec);
  if (found.occupancy == StateOccupancy::inUse) {
    report.movedAside = holding;
  } else {
    fs::remove_all(holding, ec);
  }
  return report;
}

}  // namespace kep
