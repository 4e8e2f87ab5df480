#pragma once

// A thin layer over the SQLite C interface: one error type that keeps SQLite's extended result code, and a
// prepared statement that is finalised with its scope. Values only ever reach SQL through bound parameters.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kep {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int extendedCode, const std::string& message);

  int extendedCode() const noexcept { return code_; }
  int primaryCode() const noexcept { return code_ & 0xff; }
  // The file is damaged or is not a database at all; only then may it be moved aside.
  bool isDamage() const noexcept;
  // Another connection holds the lock the statement needed; the same statement may well succeed later.
  bool isBusy() const noexcept;

 private:
  int code_;
};

// Raises the connection's current error as a SqliteError, with `context` in front when given.
[[noreturn]] void throwSqlite(sqlite3* db, int rc, std::string_view context = {});

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Positional parameters, counted from 1.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // Binds every argument in order, from parameter 1.
  template <class... A>
  Statement& bindAll(const A&... values) {
    int i = 0;
    (bind(++i, values), ...);
    return *this;
  }

  // Advances to the next row: true when one is there, false when the statement is done.
  bool step();
  // Runs the statement to its end, ignoring any rows.
  void run();
  void reset();

  // Columns of the current row, by name (as the query names them) or by index.
  bool isNull(std::string_view column) const;
  std::optional<std::string> text(std::string_view column) const;
  std::optional<std::int64_t> integer(std::string_view column) const;
  std::optional<std::string> text(int index) const;
  std::optional<std::int64_t> integer(int index) const;
  // The text in SQLite's own memory, valid until the next step, reset or read of that column: no copy per row.
  std::optional<std::string_view> view(int index) const;
  int columnCount() const;
  // The index of a named column, for readers of many rows; throws when the result has no such column.
  int columnIndex(std::string_view column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  mutable std::vector<std::string> names_;
};

// A column's text, or its NULL, into an optional that may already hold room for it: readers of many rows that
// read each row over the last do not allocate its text again.
inline void assignText(std::optional<std::string>& to, std::optional<std::string_view> text) {
  if (!text)
    to.reset();
  else if (to)
    to->assign(*text);
  else
    to.emplace(*text);
}

}  // namespace kep
