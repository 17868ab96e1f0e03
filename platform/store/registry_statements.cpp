#include "platform/store/registry_statements.h"

#include <iterator>

namespace platform::registry_detail {

namespace {

// The text of each kept statement, in the order of Kept.
constexpr const char* kKeptSql[] = {
    // find_child
    "SELECT id FROM reg_key WHERE parent = ?1 AND name = ?2",
    // key_row
    "SELECT parent, name FROM reg_key WHERE id = ?1",
    // insert_key
    "INSERT INTO reg_key (parent, name) VALUES (?1, ?2)",
    // has_children
    "SELECT 1 FROM reg_key WHERE parent = ?1 LIMIT 1",
    // delete_key
    "DELETE FROM reg_key WHERE id = ?1",
    // delete_key_values
    "DELETE FROM reg_value WHERE key = ?1",
    // enum_key
    "SELECT name FROM reg_key WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
    // get_value
    "SELECT type, data FROM reg_value WHERE key = ?1 AND name = ?2",
    // put_value
    "INSERT OR REPLACE INTO reg_value (key, name, type, data) SELECT ?1, ?2, ?3, ?4 "
    "WHERE EXISTS (SELECT 1 FROM reg_key WHERE id = ?1)",
    // delete_value
    "DELETE FROM reg_value WHERE key = ?1 AND name = ?2",
    // enum_value
    "SELECT name, type FROM reg_value WHERE key = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
    // subkey_numbers: the names of a prefix followed by a digit, straight from the index of
    // names; no value is read.
    "SELECT name FROM reg_key WHERE parent = ?1 AND name >= ?2 AND name < ?3",
    // first_long_name: the first name of at least ?3 bytes up to ?2.
    "SELECT name FROM reg_key WHERE parent = ?1 AND name <= ?2 AND "
    "length(CAST(name AS BLOB)) >= ?3 ORDER BY name LIMIT 1",
    // indexed_holders: the keys whose indexed value has the text ?1, from the index. It cannot
    // be prepared in a store without the index.
    "SELECT key FROM reg_value INDEXED BY reg_value_file_name "
    "WHERE name = 'FileName' AND data = ?1 AND type = 1",
    // begin
    "BEGIN IMMEDIATE",
    // begin_read: a transaction that reads one snapshot, written to by nothing.
    "BEGIN",
    // commit
    "COMMIT",
    // rollback
    "ROLLBACK",
};

}  // namespace

Stmt& Stmt::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_STATIC: the text outlives the step that reads it.
  sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                    SQLITE_STATIC);
  return *this;
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  if (text == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

sqlite3_stmt* KeptStatements::get(sqlite3* db, Kept which) {
  static_assert(std::size(kKeptSql) == kCount);
  sqlite3_stmt*& stmt = kept_[static_cast<std::size_t>(which)];
  if (stmt == nullptr && db != nullptr) {
    if (sqlite3_prepare_v3(db, kKeptSql[static_cast<std::size_t>(which)], -1,
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
  }
  return stmt;
}

sqlite3_stmt* KeptStatements::query(sqlite3* db, const std::string& sql) {
  if (const auto it = queries_.find(sql); it != queries_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  if (queries_.size() >= kMaxQueries) {
    // Callers ask a few shapes; one asking many more gets no more kept than this.
    for (auto& query : queries_) sqlite3_finalize(query.second);
    queries_.clear();
  }
  queries_.emplace(sql, stmt);
  return stmt;
}

void KeptStatements::clear() {
  for (sqlite3_stmt*& stmt : kept_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  for (auto& query : queries_) sqlite3_finalize(query.second);
  queries_.clear();
}

}  // namespace platform::registry_detail
