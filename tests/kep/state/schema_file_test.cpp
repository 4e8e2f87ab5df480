// kep/src/state/schema.sql against the migration steps: a database migrated from nothing and one made by the
// file must describe alike, column by column and index by index, and carry the same version.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/hub_database.h"

namespace kep {
namespace {

std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  }
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* text = sqlite3_column_text(st, i);
      row += (i ? " | " : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  return out;
}

// Everything of the schema that a query can depend on, one line each; the CREATE texts are left out because
// ALTER TABLE appends to them where the file writes each table whole.
std::vector<std::string> describe(sqlite3* db) {
  std::vector<std::string> out = rows(db, "SELECT 'version ' || user_version FROM pragma_user_version");
  auto add = [&](const std::string& sql) {
    auto more = rows(db, sql);
    out.insert(out.end(), more.begin(), more.end());
  };
  add("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name");
  add("SELECT m.name, c.cid, c.name, c.type, c.\"notnull\", quote(c.dflt_value), c.pk FROM sqlite_master m, "
      "pragma_table_info(m.name) c WHERE m.type = 'table' ORDER BY m.name, c.cid");
  add("SELECT m.name, i.name, i.\"unique\", i.origin, i.partial FROM sqlite_master m, pragma_index_list(m.name) i "
      "WHERE m.type = 'table' ORDER BY m.name, i.name");
  add("SELECT m.name, x.seqno, x.cid, x.name, x.\"desc\", x.coll, x.key FROM sqlite_master m, "
      "pragma_index_xinfo(m.name) x WHERE m.type = 'index' ORDER BY m.name, x.seqno");
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(SchemaFile, IsWhatTheMigrationsMake) {
  auto migrated = HubDatabase::openFile(":memory:");
  ASSERT_EQ(migrated->schemaVersion(), HubDatabase::kSchemaVersion);

  std::ifstream in(NV_SCHEMA_SQL);
  ASSERT_TRUE(in) << "cannot read " << NV_SCHEMA_SQL;
  std::stringstream sql;
  sql << in.rdbuf();
  sqlite3* fresh = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &fresh), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(fresh, sql.str().c_str(), nullptr, nullptr, &err);
  const std::string error = err ? err : "";
  sqlite3_free(err);
  std::vector<std::string> fromFile;
  if (rc == SQLITE_OK) fromFile = describe(fresh);
  sqlite3_close_v2(fresh);
  ASSERT_EQ(rc, SQLITE_OK) << "schema.sql does not run: " << error;

  // Line by line, so that a failure names the column or index that differs.
  EXPECT_EQ(joined(describe(migrated->connection())), joined(fromFile))
      << "kep/src/state/schema.sql no longer matches the migration steps of hub_database.cpp";
}

}  // namespace
}  // namespace kep
