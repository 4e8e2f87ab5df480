#include "state/hub_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "nv_core/logging.h"

namespace kep {

namespace fs = std::filesystem;

namespace {

// Step n brings the schema from n - 1 to n. Steps are never edited once released: a file at version n has
// run exactly the first n of them.
constexpr std::string_view kSteps[HubDatabase::kSchemaVersion] = {
    /* 1 */
    "CREATE TABLE cameras (id TEXT PRIMARY KEY, ip TEXT NOT NULL, name TEXT NOT NULL, added_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, document TEXT NOT NULL)",
    /* 2 */ "CREATE INDEX cameras_ip ON cameras (ip)",
    /* 3 */
    "CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, platform TEXT, "
    "token_hash TEXT NOT NULL UNIQUE, paired_at TEXT NOT NULL, last_seen_at TEXT, "
    "revoked INTEGER NOT NULL DEFAULT 0)",
    /* 4 */ "CREATE INDEX devices_token ON devices (token_hash)",
    /* 5 */ "ALTER TABLE devices ADD COLUMN expires_at TEXT",
    /* 6 */ "ALTER TABLE devices ADD COLUMN first_paired_at TEXT",
    /* 7 */
    "CREATE TABLE segments (path TEXT PRIMARY KEY, camera_id TEXT NOT NULL, start_utc TEXT NOT NULL, "
    "end_utc TEXT NOT NULL, duration_ms INTEGER NOT NULL, bytes INTEGER NOT NULL, codec TEXT, audio_codec TEXT)",
    /* 8 */ "CREATE INDEX segments_camera_start ON segments (camera_id, start_utc)",
    /* 9 */
    "CREATE TABLE recording_settings (camera_id TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0, "
    "days INTEGER, updated_at TEXT NOT NULL)",
    /* 10 */ "CREATE TABLE hub_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    /* 11 */ "ALTER TABLE segments ADD COLUMN lens TEXT",
    /* 12 */
    "CREATE TABLE events (id TEXT PRIMARY KEY, camera_id TEXT NOT NULL, time_utc TEXT NOT NULL, "
    "type TEXT NOT NULL, source TEXT NOT NULL, image_path TEXT, caption TEXT, labels TEXT, "
    "updated_at TEXT NOT NULL)",
    /* 13 */ "CREATE INDEX events_camera_time ON events (camera_id, time_utc)",
    /* 14 */ "ALTER TABLE segments ADD COLUMN kind TEXT NOT NULL DEFAULT 'segment'",
    /* 15 */
    "CREATE TABLE sync_kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, revision INTEGER NOT NULL, "
    "updated_at TEXT NOT NULL)",
    /* 16 */ "CREATE INDEX sync_kv_revision ON sync_kv (revision)",
    /* 17 */ "ALTER TABLE recording_settings ADD COLUMN record_main INTEGER NOT NULL DEFAULT 0",
    /* 18 */ "ALTER TABLE segments ADD COLUMN quality TEXT NOT NULL DEFAULT 'sub'",
    /* 19 */
    "CREATE TABLE recording_gaps (id INTEGER PRIMARY KEY AUTOINCREMENT, camera_id TEXT NOT NULL, "
    "from_utc TEXT NOT NULL, to_utc TEXT, cause TEXT NOT NULL)",
    /* 20 */ "CREATE INDEX recording_gaps_camera ON recording_gaps (camera_id, from_utc)",
    /* 21 */ "CREATE INDEX events_time ON events (time_utc, id)",
    /* 22 */ "ALTER TABLE events ADD COLUMN boxes TEXT",
    /* 23 */ "ALTER TABLE devices ADD COLUMN device_key TEXT",
    /* 24 */ "UPDATE devices SET role = 'admin'",
    // What a timeline reads of a row, in the order it asks: a month of rows comes from the index alone, with no
    // look-up of each row in the table and no sort by lens. No audio codec, so whole-row reads keep using
    // segments_camera_start as before.
    /* 25 */
    "CREATE INDEX segments_camera_timeline ON segments (camera_id, start_utc, lens, end_utc, kind, quality, "
    "duration_ms, bytes, path, codec)",
};

void exec(sqlite3* db, std::string_view sql) {
  Statement st(db, sql);
  st.run();
}

std::string firstText(sqlite3* db, std::string_view sql) {
  Statement st(db, sql);
  if (!st.step()) return {};
  return st.text(0).value_or("");
}

// Creates each missing folder of `dir` owner-only (the state directory holds keys and tokens).
void makeOwnerOnlyDirs(const fs::path& dir) {
  if (dir.empty()) return;
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("could not create the state directory", built,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("the state directory is not a directory", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

// Takes group and other access away from a file that exists, without following a link in its place.
void restrictToOwner(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) == 0) return;
  if (::chmod(file.c_str(), st.st_mode & 0700) != 0) {
    throw fs::filesystem_error("could not make the database file owner-only", file,
                               std::error_code(errno, std::generic_category()));
  }
  nv::coreLog("database: " + file.string() + " was readable by others; it is now owner-only");
}

// The database holds token hashes and camera passwords: its file exists with mode 0600 before SQLite writes a
// byte to it, and SQLite gives the -wal and -shm files the mode of the main file.
void prepareFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw fs::filesystem_error("could not create the database file", file,
                               std::error_code(errno, std::generic_category()));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) restrictToOwner(fs::path(file.string() + suffix));
}

int userVersion(sqlite3* db) {
  Statement st(db, "PRAGMA user_version");
  if (!st.step()) return 0;
  return static_cast<int>(st.integer(0).value_or(0));
}

HubDatabaseNewerException refuseNewer(int found) {
  HubDatabaseNewerException refusal(found, HubDatabase::kSchemaVersion);
  nv::coreLog(std::string(refusal.what()) +
              ". This is an older hub binary looking at a newer hub's state; install the newer hub, or restore a "
              "backup taken by this one. The file has not been touched.");
  return refusal;
}

// The quick check's first finding on one line, short enough for a log line.
std::string checkFinding(std::string answer) {
  for (char& c : answer) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (answer.size() > 300) answer = answer.substr(0, 300) + "...";
  return answer;
}

// Opening waits up to 5 s for another process's lock: nothing is served yet (the daemon keeps that wait until its
// server is bound). Once serving, every statement runs on the event loop, so it waits only briefly and a write
// that still meets the lock fails for its caller to retry.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kLoopBusyTimeoutMs = 100;
// Room for a month of one camera's footage rows and their index (SQLite's default is 2 MB): a timeline that
// outgrows the cache reads every page from the file again on each request.
constexpr int kWorkingCacheKiB = 8192;
constexpr int kScanCacheKiB = 2000;

void applyPragmas(sqlite3* db, bool file = true) {
  // The busy timeout comes first so that switching to WAL waits for another process's lock instead of failing.
  exec(db, "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs));
  if (file) {
    // Switching to WAL rewrites the file's header, so a newer hub's file is refused and a damaged file is found
    // before that: both stay byte for byte as they were.
    if (int found = userVersion(db); found > HubDatabase::kSchemaVersion) throw refuseNewer(found);
    std::string check = firstText(db, "PRAGMA quick_check");
    if (check != "ok") throw SqliteError(SQLITE_CORRUPT, "quick_check: " + checkFinding(check));
  }
  std::string mode = firstText(db, "PRAGMA journal_mode = WAL");
  if (file && mode != "wal") {
    nv::coreLog("database: warning: the journal mode stayed " + mode + " instead of wal");
  }
  // With the write-ahead log, NORMAL never corrupts the file on a crash; a power cut may lose only the commits
  // of the last moments. FULL would cost a flush to disk on every write.
  exec(db, "PRAGMA synchronous = NORMAL");
  exec(db, "PRAGMA cache_size = -" + std::to_string(kWorkingCacheKiB));
  exec(db, "PRAGMA foreign_keys = ON");
}

sqlite3* openConnection(const std::string& name, int extraFlags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      name.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | extraFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(code, message);
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

std::string utcStamp() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

bool anyExists(const std::string& base) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (fs::exists(fs::symlink_status(base + suffix, ec))) return true;
  }
  return false;
}

}  // namespace

HubDatabaseNewerException::HubDatabaseNewerException(int found, int known)
    : std::runtime_error("NV-KEP-023: the database is at schema " + std::to_string(found) + " and this hub knows " +
                         std::to_string(known) + "; refusing to open it"),
      found_(found),
      known_(known) {}

HubDatabaseMigrationException::HubDatabaseMigrationException(int target, const SqliteError& cause)
    : std::runtime_error("migration to schema " + std::to_string(target) +
                         " did not land (rolled back): " + cause.what()),
      target_(target),
      code_(cause.extendedCode()) {}

void useSystemSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) throw SqliteError(rc, std::string("could not initialise SQLite: ") + sqlite3_errstr(rc));
  });
}

std::unique_ptr<HubDatabase> HubDatabase::open(const fs::path& stateDir) {
  makeOwnerOnlyDirs(stateDir);
  return openFile(stateDir / kFileName);
}

std::unique_ptr<HubDatabase> HubDatabase::openFile(const fs::path& file) {
  useSystemSqlite();
  if (file == ":memory:") {
    auto db = std::unique_ptr<HubDatabase>(new HubDatabase(openConnection(":memory:", SQLITE_OPEN_MEMORY)));
    applyPragmas(db->db_, false);
    db->migrate();
    sqlite3_busy_timeout(db->db_, kLoopBusyTimeoutMs);
    return db;
  }
  makeOwnerOnlyDirs(file.parent_path());
  try {
    return openChecked(file);
  } catch (const SqliteError& e) {
    if (!e.isDamage()) {
      // Busy, locked, read-only, full or unreachable: the data may well be fine, so it stays where it is.
      throw SqliteError(e.extendedCode(), "the database at " + file.string() + " could not be opened: " + e.what() +
                                              "; it was left as it is");
    }
    fs::path moved = quarantineDatabase(file);
    nv::coreLog("NV-KEP-022: the database at " + file.string() + " could not be read (" + e.what() +
                "). It has been moved to " + moved.string() +
                " and the hub is starting with a fresh one. Cameras and paired devices will need adding again; "
                "footage on disk is re-indexed at startup.");
    return openChecked(file);
  }
}

std::unique_ptr<HubDatabase> HubDatabase::openChecked(const fs::path& file) {
  prepareFile(file);
  sqlite3* raw = openConnection(file.string(), SQLITE_OPEN_NOFOLLOW);
  try {
    applyPragmas(raw);
  } catch (...) {
    // Folding the write-ahead log into the file on close would destroy what is left to rescue of a damaged
    // file, and would change a newer hub's file that we promise to leave untouched.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(raw);
    throw;
  }
  auto db = std::unique_ptr<HubDatabase>(new HubDatabase(raw));
  try {
    db->migrate();
  } catch (const SqliteError&) {
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    throw;
  }
  for (const char* suffix : {"-wal", "-shm"}) restrictToOwner(fs::path(file.string() + suffix));
  sqlite3_busy_timeout(raw, kLoopBusyTimeoutMs);
  db->watchWalIndex();
  return db;
}

void HubDatabase::useScanCache(bool on) {
  if (!db_) return;
  exec(db_, "PRAGMA cache_size = -" + std::to_string(on ? kScanCacheKiB : kWorkingCacheKiB));
}

void HubDatabase::watchWalIndex() {
  if (firstText(db_, "PRAGMA journal_mode") != "wal") return;
  // SQLite keeps the index in "<file>-shm" while any connection is open, its first 48 bytes the header that every
  // commit and every log restart rewrites (the file format's wal-index header, shared by every process that opens
  // the database). It is read through SQLite's own mapping of the file: a descriptor of our own on it, once
  // closed, would drop every lock this process holds there (record locks belong to the process), and another
  // process would then take the index for unused, rebuild it under us and truncate the file under our mapping.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
      file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
    return;
  }
  volatile void* region = nullptr;
  // 32 KiB is the region size SQLite itself asks for; 0 asks for no growth, only what is mapped already.
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) return;
  walIndex_ = const_cast<const void*>(region);
}

ChangeMark HubDatabase::changeMark() {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "the database is closed");
  ChangeMark mark;
  mark.ownChanges = sqlite3_total_changes64(db_);
  if (walIndex_) {
    // Another process writes these words while we read them: a torn read only differs, which reads as a change.
    auto* words = static_cast<const std::uint32_t*>(walIndex_);
    for (std::size_t i = 0; i < mark.walIndex.size(); ++i)
      mark.walIndex[i] = __atomic_load_n(&words[i], __ATOMIC_ACQUIRE);
    return mark;
  }
  StatementLease st = cached("PRAGMA data_version");
  if (st->step()) mark.dataVersion = st->integer(0).value_or(0);
  return mark;
}

HubDatabase::HubDatabase(sqlite3* db) : db_(db), lockWaitMs_(kLoopBusyTimeoutMs) {}

HubDatabase::~HubDatabase() { close(); }

void HubDatabase::close() noexcept {
  cache_.clear();       // finalised before the connection goes
  walIndex_ = nullptr;  // SQLite's own mapping, gone with the connection
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

int HubDatabase::schemaVersion() {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "the database is closed");
  return userVersion(db_);
}

void HubDatabase::migrate() {
  const int from = schemaVersion();
  if (from > kSchemaVersion) throw refuseNewer(from);
  if (from == kSchemaVersion) return;
  for (int i = from < 0 ? 0 : from; i < kSchemaVersion; ++i) {
    try {
      exec(db_, "BEGIN");
      exec(db_, kSteps[i]);
      // The version is our own loop counter; PRAGMA takes no bound parameters.
      exec(db_, "PRAGMA user_version = " + std::to_string(i + 1));
      exec(db_, "COMMIT");
    } catch (const SqliteError& e) {
      if (inTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      nv::coreLog("migration to schema " + std::to_string(i + 1) +
                  " failed and was rolled back; the database stays at " + std::to_string(i) + ": " + e.what());
      throw HubDatabaseMigrationException(i + 1, e);
    }
  }
  nv::coreLog("database migrated from " + std::to_string(from) + " to " + std::to_string(kSchemaVersion));
}

std::vector<std::string> HubDatabase::schemaObjectsAt(int version) {
  std::vector<std::string> out;
  if (version < 1 || version > kSchemaVersion) return out;
  useSystemSqlite();
  sqlite3* raw = openConnection(":memory:", SQLITE_OPEN_MEMORY);
  try {
    for (int i = 0; i < version; ++i) exec(raw, kSteps[i]);
    Statement st(raw,
                 "SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('table', 'index') AND "
                 "name NOT LIKE 'sqlite_%' ORDER BY 1");
    while (st.step()) out.push_back(st.text(0).value_or(""));
  } catch (...) {
    sqlite3_close_v2(raw);
    throw;
  }
  sqlite3_close_v2(raw);
  return out;
}

Statement HubDatabase::prepare(std::string_view sql) {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "the database is closed");
  return Statement(db_, sql);
}

StatementLease HubDatabase::cached(std::string_view sql) {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "the database is closed");
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), std::make_unique<Statement>(db_, sql)).first;
  return StatementLease(*it->second);
}

HubDatabase::NoWait::NoWait(HubDatabase& d) : db(d) {
  if (db.db_) sqlite3_busy_timeout(db.db_, 0);
}

HubDatabase::NoWait::~NoWait() {
  if (db.db_) sqlite3_busy_timeout(db.db_, db.lockWaitMs_);
}

void HubDatabase::waitLongForLocks(bool on) {
  lockWaitMs_ = on ? kBusyTimeoutMs : kLoopBusyTimeoutMs;
  if (db_) sqlite3_busy_timeout(db_, lockWaitMs_);
}

int HubDatabase::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

bool HubDatabase::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Transaction::Transaction(HubDatabase& db, Begin begin) : db_(db) {
  db_.run(begin == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!done_ && db_.inTransaction()) sqlite3_exec(db_.connection(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.run("COMMIT");
  done_ = true;
}

fs::path quarantineDatabase(const fs::path& file) {
  std::string base = file.string() + ".corrupt-" + utcStamp();
  // Never move over the remains of an earlier rescue made in the same second.
  std::string target = base;
  for (int n = 2; anyExists(target); ++n) target = base + "-" + std::to_string(n);

  std::vector<std::pair<fs::path, fs::path>> moved;
  try {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path from(file.string() + suffix);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(from, ec))) continue;
      fs::path to(target + suffix);
      fs::rename(from, to);
      moved.emplace_back(from, to);
    }
  } catch (...) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code ec;
      fs::rename(it->second, it->first, ec);
    }
    throw;
  }
  return fs::path(target);
}

}  // namespace kep
