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
#include <array>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "backup/restore_journal.h"
#include "state/hub_database.h"
#include "state/state_lock.h"
#include "state/sqlite.h"

namespace kep {

namespace fs = std::filesystem;

namespace {

std::string hexOf(const unsigned char* digest, unsigned len) {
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

// Written piece by piece, owner-only from its first byte; flushed with the rest of the staging folder at its end.
// Each file is closed before the next opens, so one descriptor is open at a time however many members come.
class OwnerOnlyFile {
 public:
  explicit OwnerOnlyFile(fs::path file) : file_(std::move(file)) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw systemError("cannot write", file_, errno);
    if (::fchmod(fd_, 0600) != 0) fail("cannot make the file owner-only");
  }
  ~OwnerOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) throw systemError("cannot write", file_, errno);
  }

 private:
  [[noreturn]] void fail(const char* what) {
    const int err = errno;
    ::close(std::exchange(fd_, -1));
    throw systemError(what, file_, err);
  }
  fs::path file_;
  int fd_ = -1;
};

// One flush of the file system that holds the folder, for every file staged there.
void syncFileSystem(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw systemError("cannot open the folder", dir, errno);
  const int rc = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw systemError("cannot flush", dir, err);
}

struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close_v2(db);
  }
};

// A staged database the hub could not use would be set aside at its next start for an empty, claimable one:
// it must open, pass SQLite's full integrity check and hold every table and index of its schema version.
void proveStagedDatabase(const fs::path& file, std::int64_t schema) {
  useSystemSqlite();
  Db d;
  if (sqlite3_open_v2(file.c_str(), &d.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK)
    notVerified(std::string("nvhub.db does not open as a database: ") +
                (d.db ? sqlite3_errmsg(d.db) : "out of memory"));
  std::string check;
  try {
    Statement st(d.db, "PRAGMA integrity_check(1)");
    check = st.step() ? st.text(0).value_or("") : "";
  } catch (const SqliteError& e) {
    check = e.what();
  }
  if (check != "ok") {
    for (char& c : check)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (check.size() > 200) check = check.substr(0, 200) + "...";
    notVerified("nvhub.db is damaged: its integrity check says \"" + check + "\"");
  }
  const auto expected = HubDatabase::schemaObjectsAt(static_cast<int>(schema));
  if (expected.empty()) notVerified("nvhub.db is at schema " + std::to_string(schema) + ", which no hub writes");
  std::set<std::string> found;
  try {
    Statement st(d.db, "SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('table', 'index')");
    while (st.step()) found.insert(st.text(0).value_or(""));
  } catch (const SqliteError& e) {
    notVerified(std::string("nvhub.db does not read: ") + e.what());
  }
  // Tables first: a missing one says more than an index.
  for (const bool tables : {true, false})
    for (const auto& object : expected)
      if (object.starts_with("table ") == tables && !found.count(object))
        notVerified("nvhub.db has no " + object + " of schema " + std::to_string(schema) + ": it is no hub database");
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

namespace {

// What a member's bytes are sent to as they arrive; none keeps them nowhere.
using MemberSink = std::function<std::function<void(std::string_view)>(const std::string& name)>;

// One pass over the archive, member by member: every test but the schema's age. Nothing is held but the
// manifest, the hub id's text and the database's header.
VerifiedBackup walkArchive(const fs::path& archive, std::size_t unpackCap, const MemberSink& sink) {
  VerifiedBackup out;
  out.archive = archive;
  std::optional<GzipReader> gz;
  std::optional<TarReader> tar;
  std::array<char, 64 * 1024> buf;
  auto formatError = [](const BackupFormatError& e) {
    notVerified(std::string("this is not a hub backup: ") + e.what());
  };
  std::optional<TarReader::Member> first;
  std::string manifestText;
  try {
    gz.emplace(fileChunks(archive.string()), unpackCap);
    tar.emplace([&](char* into, std::size_t n) { return gz->read(into, n); });
    first = tar->next();
    if (first && first->name == "manifest.json") {
      if (first->size > kManifestCap)
        notVerified("the manifest does not read: it is larger than " + std::to_string(kManifestCap >> 20) + " MiB");
      while (const std::size_t got = tar->read(buf.data(), buf.size())) manifestText.append(buf.data(), got);
    }
  } catch (const BackupFormatError& e) {
    formatError(e);
  }
  if (!first || first->name != "manifest.json") notVerified("this is not a hub backup: no manifest.json at the front");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(manifestText);
  } catch (const nlohmann::json::exception& e) {
    notVerified(std::string("the manifest does not read: ") + e.what());
  }
  if (!j.is_object()) notVerified("the manifest is not an object");
  try {
    out.manifest = BackupManifest::fromJson(j);
  } catch (const BackupFormatError& e) {
    notVerified(std::string("the manifest does not read: ") + e.what());
  }
  j = nlohmann::json();
  const BackupManifest& m = out.manifest;
  if (m.formatVersion > kBackupFormatVersion)
    notVerified("this backup is format " + std::to_string(m.formatVersion) +
                " and this hub reads up to 1: it was made by a newer hub. Install that version here first.");
  std::unordered_map<std::string_view, const BackupEntry*> listed;
  for (const auto& e : m.entries) listed.emplace(e.path, &e);
  std::unordered_set<std::string> seen;
  std::string idText, dbHead;
  bool hasId = false, hasDb = false;
  try {
    while (auto member = tar->next()) {
      const std::string& name = member->name;
      if (!seen.insert(name).second) notVerified(name + " appears twice");
      if (!BackupPaths::allowed(name)) notVerified(name + " is not a file a hub backup may carry");
      const auto found = listed.find(name);
      if (found == listed.end()) notVerified(name + " is not in the manifest");
      const BackupEntry& e = *found->second;
      // The length is known from the header: a lie is refused before a byte of it is read.
      if (static_cast<std::int64_t>(member->size) != e.bytes)
        notVerified(name + " is " + std::to_string(member->size) + " bytes, the manifest says " +
                    std::to_string(e.bytes) + ": the archive is damaged or was altered");
      auto write = sink ? sink(name) : std::function<void(std::string_view)>();
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
      hasId = hasId || name == "keys/hub_id";
      hasDb = hasDb || name == "nvhub.db";
      while (const std::size_t got = tar->read(buf.data(), buf.size())) {
        const std::string_view piece(buf.data(), got);
        EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
        if (name == "keys/hub_id" && idText.size() < 4096) idText.append(piece.substr(0, 4096 - idText.size()));
        if (name == "nvhub.db" && dbHead.size() < 100) dbHead.append(piece.substr(0, 100 - dbHead.size()));
        if (write) write(piece);
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &len);
      if (hexOf(digest, len) != e.sha256)
        notVerified(name + " does not match its checksum: the archive is damaged or was altered");
      out.members.push_back(name);
    }
    // The gzip stream read to its end: its own checksum, and nothing after it.
    tar->drain();
  } catch (const BackupFormatError& e) {
    formatError(e);
  }
  for (const auto& e : m.entries)
    if (!seen.count(e.path)) notVerified(e.path + " is listed and missing");
  if (!hasId || !hasDb) notVerified("a hub backup carries keys/hub_id and nvhub.db; this has not");
  const std::string id = trimmed(idText);
  if (id != m.hubId) notVerified("keys/hub_id says " + id + ", the manifest says " + m.hubId);
  const auto schema = readSchemaVersion(dbHead);
  if (!schema) notVerified("nvhub.db is not a SQLite database");
  if (*schema != m.schemaVersion)
    notVerified("nvhub.db is at schema " + std::to_string(*schema) + ", the manifest says " +
                std::to_string(m.schemaVersion));
  return out;
}

}  // namespace

VerifiedBackup verifyBackup(const fs::path& archive, std::size_t unpackCap, bool refuseNewerSchema) {
  VerifiedBackup out = walkArchive(archive, unpackCap, {});
  const BackupManifest& m = out.manifest;
  if (refuseNewerSchema && m.schemaVersion > HubDatabase::kSchemaVersion)
    throw RestoreRefused(kRestoreRefused, "this backup was made by hub " + m.hubVersion + " (schema " +
                                              std::to_string(m.schemaVersion) + ") and this hub runs schema " +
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
  // After a kill or a power cut the latest commits (a pairing, say) live only in the write-ahead log, which a
  // read of the file alone misses. So the look reads a copy of the file with its log and index: SQLite folds
  // the log in there, and the folder stays byte for byte as it was.
  std::string tmpl = (fs::temp_directory_path(ec) / "nvhub-inspect-XXXXXX").string();
  if (ec || !::mkdtemp(tmpl.data())) {
    s.occupancy = StateOccupancy::inUse;
    return s;
  }
  const fs::path copy(tmpl);
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } gone{copy};
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path from = stateDir / ("nvhub.db" + std::string(suffix));
    if (!fs::exists(from, ec)) continue;
    fs::copy_file(from, copy / ("nvhub.db" + std::string(suffix)), ec);
    if (ec) {
      s.occupancy = StateOccupancy::inUse;  // what cannot be read cannot be shown to be unused
      return s;
    }
  }
  useSystemSqlite();
  Db d;
  if (sqlite3_open_v2((copy / "nvhub.db").c_str(), &d.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    s.occupancy = StateOccupancy::inUse;
    return s;
  }
  // A count that does not read (a missing table, a damaged page) leaves the folder counted as in use.
  bool unreadable = false;
  auto count = [&](const char* sql) -> std::int64_t {
    try {
      Statement st(d.db, sql);
      return st.step() ? st.integer(0).value_or(0) : 0;
    } catch (const SqliteError&) {
      unreadable = true;
      return 0;
    }
  };
  s.devices = count("SELECT count(*) FROM devices WHERE revoked = 0");
  s.cameras = count("SELECT count(*) FROM cameras");
  if (unreadable || s.devices > 0 || s.cameras > 0) s.occupancy = StateOccupancy::inUse;
  return s;
}

std::string restoreNote(std::string_view hostname, UtcTime createdAt) {
  std::string host(hostname);
  for (char& c : host)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return "a backup restore, on the Hub itself, from a backup of " + host + " made " + backupTimeText(createdAt);
}

HubRestore::HubRestore(fs::path stateDir, RestoreHost& host, NoteSwitchesRestored noteSwitches, Clock now,
                       std::size_t unpackCap)
    : state_(std::move(stateDir)),
      host_(host),
      noteSwitches_(std::move(noteSwitches)),
      now_(std::move(now)),
      unpackCap_(unpackCap) {}

namespace {

// The folder's lock, taken before anything is looked at and held to the end; a lock file this restore made is
// removed again when it refuses, so a refusal leaves the folder as it was.
class FolderHold {
 public:
  explicit FolderHold(const fs::path& state) : state_(state) {
    std::error_code ec;
    hadFile_ = fs::exists(fs::symlink_status(state / StateLock::kFileName, ec));
    lock_ = StateLock::exclusive(state);
    if (lock_) return;
    const int err = errno;
    switch (StateLock::holder(state)) {
      case StateLock::Holder::hub:
        throw RestoreRefused(kRestoreRefused, "the hub is running. Stop it first: sudo systemctl stop nvhub");
      case StateLock::Holder::backup:
        throw RestoreRefused(kRestoreRefused, "a backup of " + state.string() +
                                                  " is being taken now; run this again once it has finished");
      case StateLock::Holder::none: break;
    }
    throw systemError("cannot lock the state folder", state / StateLock::kFileName, err ? err : EIO);
  }
  // The lock file when this restore made it: it goes to the hub's user with the rest.
  std::optional<fs::path> made() const {
    if (hadFile_) return std::nullopt;
    return state_ / StateLock::kFileName;
  }
  void refused() {
    std::error_code ec;
    if (!hadFile_ && lock_) fs::remove(state_ / StateLock::kFileName, ec);
  }

 private:
  fs::path state_;
  bool hadFile_ = false;
  std::optional<StateLock> lock_;
};

}  // namespace

RestoreReport HubRestore::restore(const VerifiedBackup& backup, bool force) {
  std::error_code ec;
  const bool created = !fs::exists(state_, ec);
  if (created) fs::create_directories(state_);
  auto forget = [&] {
    if (created) fs::remove_all(state_, ec);
  };
  std::optional<FolderHold> hold;
  try {
    hold.emplace(state_);
  } catch (...) {
    forget();
    throw;
  }
  // What an earlier restore or backup left when it was killed is dealt with first.
  finishInterruptedRestore(state_);
  removeRestoreLeftovers(state_, true);

  const StateInspection found = inspectState(state_);
  if (found.occupancy == StateOccupancy::inUse && !force) {
    hold->refused();
    throw RestoreRefused(kRestoreRefused, state_.string() + " already holds hub " + found.hubId.value_or("?") +
                                              " with " + std::to_string(found.devices) + " paired device(s) and " +
                                              std::to_string(found.cameras) +
                                              " camera(s). Pass --force to replace it; the devices paired to it "
                                              "will have to pair again with the restored hub.");
  }
  const UtcTime now = now_();
  if (::chmod(state_.c_str(), 0700) != 0) throw systemError("cannot make the folder owner-only", state_, errno);

  // Everything is staged, proven and flushed before anything in the folder is touched.
  const std::string tag = std::to_string(now.time_since_epoch().count());
  SwapJournal journal;
  journal.staging = ".restore-" + tag;
  journal.keepHolding = found.occupancy == StateOccupancy::inUse;
  journal.holding = journal.keepHolding ? "replaced-" + stamp(now) : ".restore-old-" + tag;
  for (int n = 2; journal.keepHolding && fs::exists(state_ / journal.holding, ec); ++n)
    journal.holding = "replaced-" + stamp(now) + "-" + std::to_string(n);
  const fs::path staging = state_ / journal.staging;
  RestoreReport report;
  try {
    makeOwnerOnlyFolder(staging);
    std::set<std::string> tops;
    // The members go straight from the archive to their files, tested again on the way: the file is read a
    // second time, and must be the one that was verified.
    std::shared_ptr<OwnerOnlyFile> open;
    const VerifiedBackup again = walkArchive(backup.archive, unpackCap_, [&](const std::string& name) {
      const fs::path rel(name);
      const fs::path target = staging / rel;
      if (rel.has_parent_path() && !fs::exists(target.parent_path())) makeOwnerOnlyFolder(target.parent_path());
      open = std::make_shared<OwnerOnlyFile>(target);
      tops.insert(rel.begin()->string());
      report.restored.push_back(state_ / rel);
      return [file = open](std::string_view piece) { file->write(piece); };
    });
    if (open) open->close();
    open.reset();
    if (again.manifest.encode() != backup.manifest.encode() || again.members != backup.members)
      notVerified(backup.archive.string() + " changed while it was being restored");
    // The restore is recorded on the remote switches in the staged database, before it goes live.
    if (fs::exists(staging / "nvhub.db")) {
      proveStagedDatabase(staging / "nvhub.db", backup.manifest.schemaVersion);
      report.remoteOn =
          noteSwitches_(staging / "nvhub.db", now, restoreNote(backup.manifest.hostname, backup.manifest.createdAt));
      for (const char* side : {"nvhub.db-wal", "nvhub.db-shm"})
        if (fs::exists(staging / side)) tops.insert(side);
    }
    // A folder the restore created goes to the hub's user, with everything staged; else the folder's owner.
    std::vector<fs::path> staged;
    if (created) staged.push_back(state_);
    if (auto lockFile = hold->made()) staged.push_back(*lockFile);
    for (const auto& t : tops) {
      if (fs::is_directory(staging / t))
        for (const auto& e : fs::recursive_directory_iterator(staging / t)) staged.push_back(e.path());
      staged.push_back(staging / t);
    }
    host_.giveToHubUser(state_, staged);
    syncFileSystem(staging);
    for (const auto& name : restoredStateEntries())
      if (fs::exists(fs::symlink_status(state_ / name, ec))) journal.old.push_back(name);
    journal.fresh.assign(tops.begin(), tops.end());
    restoreKillSeam();
    writeSwapJournal(state_, journal);
  } catch (...) {
    fs::remove_all(staging, ec);
    hold->refused();
    forget();
    throw;
  }
  // From here on the journal names every step: a restore cut short is finished by the next start.
  try {
    carryOutSwap(state_, journal, restoreKillSeam);
  } catch (...) {
    rollBackSwap(state_, journal);
    throw;
  }
  if (journal.keepHolding) report.movedAside = state_ / journal.holding;
  return report;
}

}  // namespace kep
