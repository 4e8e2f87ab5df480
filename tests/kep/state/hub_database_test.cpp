/*
 * Drives the hub's SQLite state store through real files in temporary directories: creation,
 * migration, refusal of a newer schema, damage, locks, and the statement and transaction wrappers.
 * A file is often prepared through a raw SQLite connection that bypasses the hub, then opened by
 * the hub, and the outcome is judged from the schema version, the log, the directory listing and
 * the bytes on disk. A log capture records only what follows its construction, so it is created
 * just before the open it watches. Raw connections used for preparation are closed first, unless
 * the test is about a lock they hold.
 */
#include "state/hub_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <random>
#include <regex>

#include "state_test_support.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::RawDb;
using test::TempDir;

// The final shape of every table, column by column, as a file migrated from nothing must have it.
const std::map<std::string, std::string> kFinalColumns = {
    {"cameras", "id TEXT pk,ip TEXT nn,name TEXT nn,added_at TEXT nn,updated_at TEXT nn,document TEXT nn"},
    {"devices",
     "id TEXT pk,name TEXT nn,role TEXT nn,platform TEXT,token_hash TEXT nn,paired_at TEXT nn,last_seen_at TEXT,"
     "revoked INTEGER nn =0,expires_at TEXT,first_paired_at TEXT,device_key TEXT"},
    {"segments",
     "path TEXT pk,camera_id TEXT nn,start_utc TEXT nn,end_utc TEXT nn,duration_ms INTEGER nn,bytes INTEGER nn,"
     "codec TEXT,audio_codec TEXT,lens TEXT,kind TEXT nn ='segment',quality TEXT nn ='sub'"},
    {"recording_settings",
     "camera_id TEXT pk,enabled INTEGER nn =0,days INTEGER,updated_at TEXT nn,record_main INTEGER nn =0"},
    {"hub_settings", "key TEXT pk,value TEXT nn"},
    {"events",
     "id TEXT pk,camera_id TEXT nn,time_utc TEXT nn,type TEXT nn,source TEXT nn,image_path TEXT,caption TEXT,"
     "labels TEXT,updated_at TEXT nn,boxes TEXT"},
    {"sync_kv", "key TEXT pk,value TEXT nn,revision INTEGER nn,updated_at TEXT nn"},
    {"recording_gaps", "id INTEGER pk,camera_id TEXT nn,from_utc TEXT nn,to_utc TEXT,cause TEXT nn"},
};

std::string describeTable(RawDb& raw, const std::string& table) {
  std::string out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw.handle(), ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (!out.empty()) out += ",";
    out += reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    out += std::string(" ") + reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    // A TEXT PRIMARY KEY gets no nn mark unless NOT NULL is declared too, since SQLite does not
    // imply it.
    if (sqlite3_column_int(st, 5)) out += " pk";
    if (sqlite3_column_int(st, 3)) out += " nn";
    // The default comes back as its SQL source text, so a text default keeps its quotes
    // (='segment'), and is null when the column has none.
    if (auto* d = sqlite3_column_text(st, 4)) out += std::string(" =") + reinterpret_cast<const char*>(d);
  }
  sqlite3_finalize(st);
  return out;
}

TEST(HubDatabase, FreshFileIsMigratedToTheFullSchemaOwnerOnly) {
  TempDir tmp;
  LogCapture log;
  // Neither directory exists yet, so the open has to create both levels, and the mode checks below
  // cover the parent as well as the leaf.
  const fs::path state = tmp.path() / "state" / "nested";
  auto db = HubDatabase::open(state);
  EXPECT_EQ(db->schemaVersion(), 25);
  EXPECT_TRUE(log.has("database migrated from 0 to 25")) << log.all();
  db->run("INSERT INTO hub_settings (key, value) VALUES (?, ?)", "k", "v");  // makes the -wal file appear

  EXPECT_EQ(test::modeOf(tmp.path() / "state"), 0700u);
  EXPECT_EQ(test::modeOf(state), 0700u);
  EXPECT_EQ(test::modeOf(state / "nvhub.db"), 0600u);
  ASSERT_TRUE(fs::exists(state / "nvhub.db-wal"));
  EXPECT_EQ(test::modeOf(state / "nvhub.db-wal"), 0600u);
  EXPECT_EQ(test::modeOf(state / "nvhub.db-shm"), 0600u);

  {
    // NORMAL (1) with the write-ahead log: no flush to disk on every write.
    auto sync = db->prepare("PRAGMA synchronous");
    // synchronous belongs to a connection and is not stored in the file, so it has to be asked of
    // the hub's own connection. The journal mode below is stored in the file, so a second
    // connection can report it.
    ASSERT_TRUE(sync.step());
    EXPECT_EQ(sync.integer(0), 1);
  }

  RawDb raw(state / "nvhub.db");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  for (const auto& [table, columns] : kFinalColumns) EXPECT_EQ(describeTable(raw, table), columns) << table;
  // The name filter leaves out the indexes SQLite creates by itself for PRIMARY KEY and UNIQUE.
  // The sort makes the result comparable with a fixed list, so a new index must be inserted there
  // in name order.
  auto indexes = raw.column(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  EXPECT_EQ(indexes, (std::vector<std::string>{"cameras_ip", "devices_token", "events_camera_time", "events_time",
                                               "recording_gaps_camera", "segments_camera_start",
                                               "segments_camera_timeline", "sync_kv_revision"}));
}

TEST(HubDatabase, CurrentFileOpensWithoutMigratingAndKeepsItsData) {
  TempDir tmp;
  {
    auto db = HubDatabase::open(tmp.path());
    db->run("INSERT INTO hub_settings (key, value) VALUES (?, ?)", "k", "kept");
  }
  // Capture starts after the first open, whose own migration would otherwise be logged here. The
  // fragment "migrat" catches both "migrated" and "migration".
  LogCapture log;
  auto db = HubDatabase::open(tmp.path());
  EXPECT_FALSE(log.has("migrat")) << log.all();
  auto st = db->prepare("SELECT value FROM hub_settings WHERE key = ?");
  st.bindAll("k");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text("value"), "kept");
}

TEST(HubDatabase, LooseModesOfAnExistingFileAreRestricted) {
  TempDir tmp;
  HubDatabase::open(tmp.path());
  // The first open only creates the file. Its mode is widened afterwards, so the 0600 found below
  // must come from the second open.
  fs::permissions(tmp.path() / "nvhub.db", fs::perms(0644));
  auto db = HubDatabase::open(tmp.path());
  EXPECT_EQ(test::modeOf(tmp.path() / "nvhub.db"), 0600u);
}

TEST(HubDatabase, NewerFileIsRefusedByteForByte) {
  TempDir tmp;
  const fs::path file = tmp.path() / "nvhub.db";
  {
    // Closing the last connection to a write-ahead-log database folds the log into the main file,
    // so the block must end before the bytes are read. Version 26 is one above the 25 this hub
    // knows, the smallest step that must be refused.
    RawDb raw(file);
    raw.exec(
        "PRAGMA journal_mode = WAL; CREATE TABLE future (x); INSERT INTO future VALUES (1); "
        "PRAGMA user_version = 26");
  }
  const std::string before = test::readBytes(file);
  LogCapture log;
  try {
    HubDatabase::open(tmp.path());
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it. An
    // exception of another type leaves the test body and fails it too.
    FAIL() << "a newer file opened";
  } catch (const HubDatabaseNewerException& e) {
    EXPECT_STREQ(e.what(), "NV-KEP-023: the database is at schema 26 and this hub knows 25; refusing to open it");
    EXPECT_EQ(e.found(), 26);
  }
  EXPECT_TRUE(
      log.has("refusing to open it. This is an older hub binary looking at a newer hub's state; install "
              "the newer hub, or restore a backup taken by this one. The file has not been touched."))
      << log.all();
  // Compared before the raw connection below is opened, so that only the refused open can account
  // for a difference.
  EXPECT_EQ(test::readBytes(file), before);
  RawDb raw(file);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "26");
  EXPECT_EQ(raw.one("SELECT x FROM future"), "1");
}

// The same seed gives the same bytes on each run, because the standard fixes the output of
// mt19937, so a failing case can be repeated. Only the low eight bits of each number are kept.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A file whose table and index disagree: it opens, but the quick check finds the damage.
void writeDatabaseWithDamagedPage(const fs::path& file) {
  {
    RawDb raw(file);
    // The page size takes effect only while the database is still empty, so it has to precede the
    // first CREATE TABLE.
    raw.exec("PRAGMA page_size = 1024; CREATE TABLE t (a TEXT); CREATE INDEX t_a ON t (a)");
    // One transaction around the 400 inserts avoids a separate commit for each row.
    raw.exec("BEGIN");
    for (int i = 0; i < 400; ++i) raw.exec("INSERT INTO t VALUES ('row number " + std::to_string(i) + "')");
    raw.exec("COMMIT");
  }
  // Read after the connection has closed, so the overwrite works on the finished file. With 400
  // texts of at least 12 bytes, held in the table and again in the index, the file exceeds 9600
  // bytes, so 1500 bytes from the middle stay within it. Pages are 1024 bytes, so the garbage
  // reaches into at least two of them.
  std::string bytes = test::readBytes(file);
  // Garbage over the middle of the file, past the header and the schema page.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 1500; ++i) bytes[i] = static_cast<char>(0xA5);
  test::writeBytes(file, bytes);
}

// One way to ruin the file. The name becomes part of the test name, so it may hold only letters
// and digits. With companions set, the test also places -wal and -shm files that must be moved
// along with the database.
struct DamageCase {
  std::string name;
  std::function<void(const fs::path&)> damage;
  bool companions;
};

class DamagedFile : public ::testing::TestWithParam<DamageCase> {};

// Keeps the original bytes keyed by suffix, with the empty key for the main file, then looks for
// each of them among the moved files. The counts must agree as well: three files for RandomBytes,
// one for DamagedPage.
TEST_P(DamagedFile, IsMovedAsideWithItsCompanionsAndReplaced) {
  TempDir tmp;
  const fs::path file = tmp.path() / "nvhub.db";
  GetParam().damage(file);
  std::map<std::string, std::string> original;
  original[""] = test::readBytes(file);
  if (GetParam().companions) {
    for (const char* s : {"-wal", "-shm"}) {
      original[s] = randomBytes(3000, 7);
      test::writeBytes(file.string() + s, original[s]);
    }
  }
  LogCapture log;
  auto db = HubDatabase::open(tmp.path());
  EXPECT_EQ(db->schemaVersion(), 25);
  // The match ends at the opening bracket because the reason that follows differs from case to
  // case.
  EXPECT_TRUE(log.has("NV-KEP-022: the database at " + file.string() + " could not be read (")) << log.all();
  EXPECT_TRUE(
      log.has(" and the hub is starting with a fresh one. Cameras and paired devices will need adding "
              "again; footage on disk is re-indexed at startup."));

  std::vector<fs::path> moved;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    // The fresh nvhub.db and its own companions share this directory, and the marker in the name
    // separates the rescued files from them.
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) moved.push_back(e.path());
  }
  ASSERT_EQ(moved.size(), original.size()) << log.all();
  for (const auto& [suffix, bytes] : original) {
    bool found = false;
    for (const auto& m : moved) {
      // The companion suffix comes after the stamp, as in nvhub.db.corrupt-20260101T000000Z-wal,
      // so SQLite would still pair the moved log with the moved database by name. regex_match
      // demands that the whole name fits.
      static const std::regex shape(R"(nvhub\.db\.corrupt-\d{8}T\d{6}Z(-wal|-shm)?)");
      ASSERT_TRUE(std::regex_match(m.filename().string(), shape)) << m;
      const std::string name = m.filename().string();
      // The main file is recognised by having neither suffix, because ends_with is true for an
      // empty string and would accept the companions too.
      const bool hasSuffix = suffix.empty()
                                 ? (name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos)
                                 : name.ends_with(suffix);
      if (hasSuffix) {
        found = true;
        // The -shm file is only an index that SQLite rebuilds; the file and its log hold what can be rescued.
        if (suffix != "-shm") {
          // Compared inside EXPECT_TRUE so that a mismatch does not print kilobytes of binary
          // data, as EXPECT_EQ would.
          EXPECT_TRUE(test::readBytes(m) == bytes) << m << " must keep what was left to rescue";
        }
      }
    }
    EXPECT_TRUE(found) << "no moved file for suffix '" << suffix << "'";
  }
}

// The two cases reach the same outcome by different routes: random bytes are no SQLite file at
// all, while the damaged page sits behind an intact header and schema.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(DamageCase{"RandomBytes", [](const fs::path& f) { test::writeBytes(f, randomBytes(8192, 1)); },
                                 true},
                      DamageCase{"DamagedPage", writeDatabaseWithDamagedPage, false}),
    [](const auto& info) { return info.param.name; });

TEST(HubDatabase, LockedFileFailsTheOpenAndStaysWhereItIs) {
  TempDir tmp;
  const fs::path file = tmp.path() / "nvhub.db";
  RawDb holder(file);
  holder.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  // Must be read before the lock is taken: on POSIX systems, closing any descriptor of a file
  // drops the locks the process holds on it, and the lock under test would vanish. The comparison
  // at the end likewise waits for the ROLLBACK.
  const std::string before = test::readBytes(file);
  // The file still uses a rollback journal, where an exclusive transaction keeps out readers as
  // well as writers. In write-ahead-log mode readers would get through.
  holder.exec("BEGIN EXCLUSIVE");
  holder.exec("INSERT INTO t VALUES (2)");
  try {
    HubDatabase::open(tmp.path());
    FAIL() << "a locked file opened";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_BUSY) << e.what();
    EXPECT_NE(std::string(e.what()).find("could not be opened"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("left as it is"), std::string::npos) << e.what();
  }
  holder.exec("ROLLBACK");
  // A busy file is healthy, so it must not be set aside the way a damaged one is.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
  }
  EXPECT_EQ(test::readBytes(file), before);
}

// Once open, the connection runs on the event loop: a write that meets another process's lock gives up after a
// short wait (not the 5 s of the open) and says the database is busy, while reads of the write-ahead log go on.
TEST(HubDatabase, AnOpenDatabaseWaitsBrieflyForAnotherWriter) {
  TempDir tmp;
  auto db = HubDatabase::open(tmp.path());
  db->run("CREATE TABLE t (x)");
  RawDb holder(tmp.path() / "nvhub.db");
  // IMMEDIATE takes the write lock at once, while readers of the write-ahead log remain
  // unaffected.
  holder.exec("BEGIN IMMEDIATE");
  holder.exec("INSERT INTO t VALUES (1)");
  const auto began = std::chrono::steady_clock::now();
  try {
    db->run("INSERT INTO t VALUES (2)");
    FAIL() << "a write landed under another writer's lock";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.isBusy()) << e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the write waited instead of failing at once, and the upper bound
  // that the long wait of the open no longer applies.
  EXPECT_GE(waited, std::chrono::milliseconds(80));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  {
    // The count is 0 because the holder's row is not committed. The block ends the statement
    // before the holder commits. A read left open would pin the old snapshot, and the insert after
    // the commit would then fail as busy.
    auto st = db->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer(0), 0);
  }
  holder.exec("COMMIT");
  EXPECT_EQ(db->run("INSERT INTO t VALUES (3)"), 1);
}

TEST(HubDatabase, UnopenablePathIsNotMistakenForDamage) {
  TempDir tmp;
  // A directory under the database's name cannot be opened as a file, yet nothing in it is
  // damaged. The single entry counted at the end shows that it was neither moved aside nor joined
  // by a fresh database.
  fs::create_directory(tmp.path() / "nvhub.db");
  EXPECT_THROW(HubDatabase::open(tmp.path()), std::exception);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "nvhub.db"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(HubDatabase, FailedStepIsRolledBackAndNamesBothVersions) {
  TempDir tmp;
  const fs::path file = tmp.path() / "nvhub.db";
  {
    RawDb raw(file);
    // Steps 1 and 2 ran, and something else already made a table called devices: step 3 cannot land.
    raw.exec(
        "CREATE TABLE cameras (id TEXT PRIMARY KEY, ip TEXT NOT NULL, name TEXT NOT NULL, added_at TEXT NOT "
        "NULL, updated_at TEXT NOT NULL, document TEXT NOT NULL); CREATE INDEX cameras_ip ON cameras (ip); "
        "CREATE TABLE devices (x); PRAGMA user_version = 2");
  }
  // The second round starts from what the first failure left behind, so it proves that the
  // rollback was complete: same target, same message, version still 2. Each round has its own
  // capture and must log the failure itself.
  for (int attempt = 0; attempt < 2; ++attempt) {
    LogCapture log;
    try {
      HubDatabase::open(tmp.path());
      FAIL() << "the migration passed over a failed step";
    } catch (const HubDatabaseMigrationException& e) {
      EXPECT_EQ(e.target(), 3);
      // rfind with position 0 tests for a prefix. The rest of the text comes from SQLite and is
      // only searched for a fragment.
      EXPECT_EQ(std::string(e.what()).rfind("migration to schema 3 did not land (rolled back): ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(log.has("migration to schema 3 failed and was rolled back; the database stays at 2: ")) << log.all();
    RawDb raw(file);
    EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'cameras'"), "1");
  }
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
  }
}

TEST(HubDatabase, PartlyMigratedFileContinuesFromItsVersion) {
  TempDir tmp;
  const fs::path file = tmp.path() / "nvhub.db";
  {
    RawDb raw(file);
    // Schema 3 by hand, with one paired device whose role is viewer. Later steps have to turn that
    // into admin and append the columns after revoked, so the test covers stored rows as well as
    // the table's shape.
    raw.exec(
        "CREATE TABLE cameras (id TEXT PRIMARY KEY, ip TEXT NOT NULL, name TEXT NOT NULL, added_at TEXT NOT "
        "NULL, updated_at TEXT NOT NULL, document TEXT NOT NULL); CREATE INDEX cameras_ip ON cameras (ip); "
        "CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, platform TEXT, "
        "token_hash TEXT NOT NULL UNIQUE, paired_at TEXT NOT NULL, last_seen_at TEXT, revoked INTEGER NOT NULL "
        "DEFAULT 0); INSERT INTO devices (id, name, role, token_hash, paired_at) VALUES "
        "('d1', 'Phone', 'viewer', 'h', '2026-01-01T00:00:00.000Z'); PRAGMA user_version = 3");
  }
  LogCapture log;
  auto db = HubDatabase::open(tmp.path());
  EXPECT_TRUE(log.has("database migrated from 3 to 25")) << log.all();
  RawDb raw(file);
  EXPECT_EQ(raw.one("SELECT role FROM devices WHERE id = 'd1'"), "admin");
  EXPECT_EQ(describeTable(raw, "devices"), kFinalColumns.at("devices"));
}

TEST(HubDatabase, MemoryDatabaseIsMigratedWithoutTouchingFiles) {
  TempDir tmp;
  auto cwd = fs::current_path();
  // If ":memory:" were taken for a relative path, a file of that name would appear in this empty
  // directory. The old working directory is restored before the checks, so a failure cannot leave
  // later tests inside a deleted one.
  fs::current_path(tmp.path());
  LogCapture log;
  auto db = HubDatabase::openFile(":memory:");
  fs::current_path(cwd);
  EXPECT_EQ(db->schemaVersion(), 25);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  db->close();
  EXPECT_FALSE(db->isOpen());
  EXPECT_THROW(db->prepare("SELECT 1"), SqliteError);
}

TEST(Quarantine, HalfDoneMoveIsUndone) {
  TempDir tmp;
  // A base name that leaves room for ".corrupt-<stamp>" but not for "-wal" after it: the second rename fails.
  const fs::path file = tmp.path() / std::string(229, 'd');
  test::writeBytes(file, "main");
  test::writeBytes(file.string() + "-wal", "wal");
  EXPECT_THROW(quarantineDatabase(file), fs::filesystem_error);
  EXPECT_EQ(test::readBytes(file), "main");
  EXPECT_EQ(test::readBytes(file.string() + "-wal"), "wal");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(Quarantine, EarlierRescueIsNeverOverwritten) {
  TempDir tmp;
  const fs::path file = tmp.path() / "nvhub.db";
  test::writeBytes(file, "first");
  auto a = quarantineDatabase(file);
  test::writeBytes(file, "second");
  // Both moves can fall within the same second, so the stamp alone may not tell them apart, and a
  // plain rename would silently replace the first rescue.
  auto b = quarantineDatabase(file);
  EXPECT_NE(a, b);
  EXPECT_EQ(test::readBytes(a), "first");
  EXPECT_EQ(test::readBytes(b), "second");
  EXPECT_FALSE(fs::exists(file));
}

TEST(Transaction, LeavingTheScopeRollsBack) {
  auto db = HubDatabase::openFile(":memory:");
  try {
    Transaction tx(*db);
    db->run("INSERT INTO hub_settings (key, value) VALUES ('a', '1')");
    // The transaction is never committed, so unwinding out of its scope has to undo the insert.
    // The handler is outside that scope, which means the rollback has finished when the checks
    // run.
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(db->inTransaction());
  auto st = db->prepare("SELECT COUNT(*) FROM hub_settings");
  st.step();
  EXPECT_EQ(st.integer(0), 0);
}

TEST(Statement, ValuesNeverBecomeSql) {
  auto db = HubDatabase::openFile(":memory:");
  // Pasted between quotes into the INSERT, this text would close the value and drop the table.
  // Bound as a parameter, it comes back unchanged.
  const std::string hostile = "x'); DROP TABLE hub_settings; --";
  db->run("INSERT INTO hub_settings (key, value) VALUES (?, ?)", hostile, std::optional<std::string>("v"));
  auto st = db->prepare("SELECT key FROM hub_settings");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text("key"), hostile);
  // SQLite compiles just the first statement of a text and reports the rest as a tail, so without
  // this refusal the second SELECT would be ignored unnoticed.
  EXPECT_THROW(db->prepare("SELECT 1; SELECT 2"), SqliteError);
  EXPECT_THROW(st.text("no_such_column"), SqliteError);
}

// A NULL stays apart from the empty text and the zero it reads as, whatever the column's stored type.
TEST(Statement, ColumnReadsTellNullFromEmptyAndZero) {
  auto db = HubDatabase::openFile(":memory:");
  auto st = db->prepare("SELECT NULL, '', 'x', 0, 7, '0', X'', 2.5");
  ASSERT_TRUE(st.step());
  // NULL gives no value at all, while the empty text and the empty blob give a value of length
  // zero.
  EXPECT_EQ(st.view(0), std::nullopt);
  EXPECT_EQ(st.view(1), std::optional<std::string_view>(""));
  EXPECT_EQ(st.view(2), std::optional<std::string_view>("x"));
  EXPECT_EQ(st.view(6), std::optional<std::string_view>(""));
  EXPECT_EQ(st.integer(0), std::nullopt);
  // Text without a leading number converts to 0, '0' also gives 0, and 2.5 is cut to 2. Only a
  // real NULL yields nullopt.
  EXPECT_EQ(st.integer(1), 0);
  EXPECT_EQ(st.integer(3), 0);
  EXPECT_EQ(st.integer(4), 7);
  EXPECT_EQ(st.integer(5), 0);
  EXPECT_EQ(st.integer(7), 2);
  EXPECT_EQ(st.view(4), std::optional<std::string_view>("7"));
}

}  // namespace
}  // namespace kep
