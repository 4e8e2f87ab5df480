#pragma once

// The hub's state database: one SQLite connection on "nvhub.db" in the state directory, opened, checked and
// migrated to the current schema. Every repository and store borrows this one connection, used synchronously
// from the event loop: a statement waits at most 100 ms for another process's lock (5 s while the hub starts and
// serves nothing yet), then fails with a SqliteError whose isBusy() is true (a request gets 503 and is asked to
// retry).

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "state/sqlite.h"

namespace kep {

// The file was written by a newer hub; nothing in it is touched.
class HubDatabaseNewerException : public std::runtime_error {
 public:
  HubDatabaseNewerException(int found, int known);
  int found() const noexcept { return found_; }
  int known() const noexcept { return known_; }

 private:
  int found_;
  int known_;
};

// One migration step failed and was rolled back; the steps before it stay.
class HubDatabaseMigrationException : public std::runtime_error {
 public:
  HubDatabaseMigrationException(int target, const SqliteError& cause);
  int target() const noexcept { return target_; }
  int sqliteCode() const noexcept { return code_; }

 private:
  int target_;
  int code_;
};

// A statement of HubDatabase::cached, lent for one use: it is reset (ending its read) when the lease ends.
class StatementLease {
 public:
  explicit StatementLease(Statement& st) : st_(&st) {}
  ~StatementLease() { st_->reset(); }
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  Statement* operator->() const { return st_; }
  Statement& operator*() const { return *st_; }

 private:
  Statement* st_;
};

// Prepares the system's SQLite library for use; the work runs once per process.
void useSystemSqlite();

// Where the database stands: it moves with every commit, this connection's and every other process's.
struct ChangeMark {
  std::array<std::uint32_t, 12> walIndex{};  // the write-ahead log index header, when it can be watched
  std::int64_t dataVersion = 0;              // otherwise SQLite's data_version
  std::int64_t ownChanges = 0;               // this connection's changes, which data_version leaves out
  friend bool operator==(const ChangeMark&, const ChangeMark&) = default;
};

class HubDatabase {
 public:
  static constexpr int kSchemaVersion = 25;
  static constexpr std::string_view kFileName = "nvhub.db";

  // Opens "nvhub.db" in the state directory (created owner-only when missing). Throws SqliteError,
  // HubDatabaseNewerException, HubDatabaseMigrationException or std::filesystem::filesystem_error, each with a
  // message fit for "startup failed: ".
  static std::unique_ptr<HubDatabase> open(const std::filesystem::path& stateDir);
  // The same on a database file named directly; ":memory:" opens a private in-memory database.
  static std::unique_ptr<HubDatabase> openFile(const std::filesystem::path& file);
  // The tables and indexes ("table cameras", "index events_time", ...) that a file at `version` holds when this
  // hub's own steps made it, sorted; none for a version outside 1 to kSchemaVersion.
  static std::vector<std::string> schemaObjectsAt(int version);

  ~HubDatabase();
  HubDatabase(const HubDatabase&) = delete;
  HubDatabase& operator=(const HubDatabase&) = delete;

  void close() noexcept;
  bool isOpen() const noexcept { return db_ != nullptr; }
  // While the start reads the whole index once over (clip re-adoption, tallies, reconciliation), the page cache
  // stays at SQLite's own size: pages read once would only fill the larger working cache set at open.
  void useScanCache(bool on);

  int schemaVersion();
  void migrate();

  Statement prepare(std::string_view sql);
  // The statement for this text, prepared on first use and kept until close: for the queries that run on every
  // request. Not for a statement that may be in use again before its lease ends.
  StatementLease cached(std::string_view sql);
  // Runs one statement that must not wait for another process's lock: a busy database fails it at once.
  template <class... A>
  int runWithoutWaiting(std::string_view sql, const A&... params) {
    NoWait scope(*this);
    StatementLease st = cached(sql);
    st->bindAll(params...);
    st->run();
    return changes();
  }
  // Runs one statement with positional parameters; returns the number of rows it changed.
  template <class... A>
  int run(std::string_view sql, const A&... params) {
    auto st = prepare(sql);
    st.bindAll(params...);
    st.run();
    return changes();
  }
  // Until the hub serves, nothing waits on the loop: its start waits up to the open's 5 s for another process's
  // lock, then the loop's short wait applies again.
  void waitLongForLocks(bool on);
  int changes() const;
  bool inTransaction() const;
  // Cheap enough for every request: with the write-ahead log it reads the log's shared index header, which
  // every commit rewrites, without starting a read; otherwise it asks data_version. Take it before reading
  // what it is to guard, so that a commit in between moves it.
  ChangeMark changeMark();
  sqlite3* connection() const noexcept { return db_; }
  // Rows of hub_settings read since the database last moved (readHubSetting keeps them): some are asked on every
  // request.
  struct KeptSettings {
    std::optional<ChangeMark> mark;
    std::map<std::string, std::optional<std::string>, std::less<>> values;
  };
  KeptSettings& keptSettings() noexcept { return keptSettings_; }

 private:
  explicit HubDatabase(sqlite3* db);
  static std::unique_ptr<HubDatabase> openChecked(const std::filesystem::path& file);

  // The busy wait off for one scope, back to what it was afterwards.
  struct NoWait {
    explicit NoWait(HubDatabase& db);
    ~NoWait();
    HubDatabase& db;
  };

  void watchWalIndex();

  sqlite3* db_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
  KeptSettings keptSettings_;
  const void* walIndex_ = nullptr;  // SQLite's mapping of the "-shm" file's first region, read only here
  int lockWaitMs_;
};

// "BEGIN" now, "ROLLBACK" when the scope is left without commit(). An immediate one takes the write lock at its
// start, so that a group tried again while another process holds the lock meets it before it has done anything.
class Transaction {
 public:
  enum class Begin { deferred, immediate };
  explicit Transaction(HubDatabase& db, Begin begin = Begin::deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  HubDatabase& db_;
  bool done_ = false;
};

// Moves a damaged database and its -wal and -shm files aside under "<path>.corrupt-<UTC stamp>"; returns the
// new name of the main file. When one of the moves fails the ones already made are moved back and the failure
// is thrown.
std::filesystem::path quarantineDatabase(const std::filesystem::path& file);

}  // namespace kep
