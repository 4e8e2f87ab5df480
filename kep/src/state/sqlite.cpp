/*
 * Wraps the SQLite calls so that a failed prepare, bind or step leaves as a SqliteError with the
 * most exact result code at hand. A statement is prepared in its constructor, bound, stepped row
 * by row and finalised by its destructor; to run it again, reset it and bind again. Column reads
 * refer to the row of the latest step. Reads by name look up the index first and then use the read
 * by index.
 */
#include "state/sqlite.h"

#include <sqlite3.h>

namespace kep {

namespace {

// Adds SQLite's general wording only when it differs. A broken unique rule reads "UNIQUE
// constraint failed: t.a (constraint failed)", while "database is locked" is not said twice.
std::string describe(int rc, std::string_view message) {
  std::string text(message);
  const char* generic = sqlite3_errstr(rc);
  if (generic && text != generic) text += std::string(" (") + generic + ")";
  return text;
}

}  // namespace

SqliteError::SqliteError(int extendedCode, const std::string& message)
    : std::runtime_error(message), code_(extendedCode) {}

bool SqliteError::isDamage() const noexcept {
  return primaryCode() == SQLITE_CORRUPT || primaryCode() == SQLITE_NOTADB;
}

// Compares the low byte, so extended forms match too: 261 & 0xff is 5, SQLITE_BUSY.
bool SqliteError::isBusy() const noexcept { return primaryCode() == SQLITE_BUSY || primaryCode() == SQLITE_LOCKED; }

void throwSqlite(sqlite3* db, int rc, std::string_view context) {
  int code = rc;
  std::string message;
  if (db) {
    int ext = sqlite3_extended_errcode(db);
    // The connection's extended code is taken only when its low byte agrees with rc, as it may
    // otherwise belong to another call. With rc 19 and 2067 the low byte is 19, so 2067 is kept.
    if ((ext & 0xff) == (rc & 0xff)) code = ext;
    message = sqlite3_errmsg(db);
  } else {
    message = sqlite3_errstr(rc);
  }
  std::string text = describe(code, message);
  if (!context.empty()) text = std::string(context) + ": " + text;
  throw SqliteError(code, text);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), stmt_(nullptr) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) throwSqlite(db_, rc);
  // One statement per object: anything after it would silently not run.
  if (tail && tail != sql.data() + sql.size()) {
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    // Blanks and semicolons may follow the statement. Anything else is refused, even a comment
    // after the closing semicolon.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      // A constructor that throws gets no destructor call, so the statement must be finalised
      // here.
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw SqliteError(SQLITE_MISUSE, "more than one SQL statement in one prepare");
    }
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), names_(std::move(other.names_)) {
  // The emptied source keeps its destructor from finalising the statement a second time.
  other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throwSqlite(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) throwSqlite(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the
  // step.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throwSqlite(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throwSqlite(db_, rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // throwSqlite does not return, so no value is needed after it.
  throwSqlite(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats a failure that step() has already thrown.
  // Clearing the bindings makes a parameter that is not bound again NULL instead of its old value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

int Statement::columnIndex(std::string_view column) const {
  // The names are copied at the first lookup and kept across resets, so later lookups only compare
  // strings.
  if (names_.empty()) {
    int n = sqlite3_column_count(stmt_);
    names_.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names_.emplace_back(name ? name : "");
    }
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return static_cast<int>(i);
  }
  throw SqliteError(SQLITE_RANGE, "no column named " + std::string(column) + " in the result");
}

bool Statement::isNull(std::string_view column) const {
  return sqlite3_column_type(stmt_, columnIndex(column)) == SQLITE_NULL;
}

std::optional<std::string> Statement::text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The length must be asked after the text: reading a column as text may convert it, and the
  // length is that of the converted form.
  int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

// Readers of many rows call these for every column: the type is asked only when the value alone cannot tell a
// NULL (a null pointer, a zero), as each call into SQLite showed in a month's timeline.
std::optional<std::string_view> Statement::view(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!p) {
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
    return std::string_view();
  }
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

// SQLite converts as it reads, so a text such as "abc" gives 0, not none.
std::optional<std::int64_t> Statement::integer(int index) const {
  const std::int64_t value = sqlite3_column_int64(stmt_, index);
  if (value == 0 && sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  return value;
}

std::optional<std::string> Statement::text(std::string_view column) const { return text(columnIndex(column)); }

std::optional<std::int64_t> Statement::integer(std::string_view column) const { return integer(columnIndex(column)); }

}  // namespace kep
