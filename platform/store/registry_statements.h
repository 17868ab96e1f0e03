// Internal to the registry: the SQL statements of the store, each prepared once per connection
// and kept for its next use, and the guard that runs one.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::registry_detail {

// A prepared statement, reset (and its bindings cleared) when the guard goes; the statement
// stays its keeper's. A null one (it could not be prepared) fails its step with SQLITE_MISUSE.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Stmt() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  Stmt& bind(int index, std::int64_t value);
  // The text is not copied: it must outlive the step that reads it.
  Stmt& bind(int index, std::string_view text);
  int step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

 private:
  sqlite3_stmt* stmt_;
};

// The text in `column` of the current row; empty for NULL.
std::string column_text(sqlite3_stmt* stmt, int column);

// The statements the store keeps, each prepared at its first use and kept until close.
enum class Kept {
  find_child,
  key_row,
  insert_key,
  has_children,
  delete_key,
  delete_key_values,
  enum_key,
  get_value,
  put_value,
  delete_value,
  enum_value,
  subkey_numbers,
  first_long_name,
  indexed_holders,
  begin,
  begin_read,
  commit,
  rollback,
  count,
};

// The kept statements of one connection. It owns them: a statement it gives stays valid until
// clear(), which its owner calls before it closes the connection. Not locked itself: the lock
// that guards the connection guards it too.
class KeptStatements {
 public:
  KeptStatements() = default;
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;

  // The statement `which` on `db`, prepared now when it is not yet; null when it cannot be or
  // `db` is null.
  sqlite3_stmt* get(sqlite3* db, Kept which);
  // A statement for `sql` (a query_matching_subkeys of one shape), kept for the next query of
  // the same text; null when it cannot be prepared. At most a few are kept.
  sqlite3_stmt* query(sqlite3* db, const std::string& sql);
  // Finalizes every statement kept.
  void clear();

 private:
  static constexpr std::size_t kCount = static_cast<std::size_t>(Kept::count);
  static constexpr std::size_t kMaxQueries = 8;

  sqlite3_stmt* kept_[kCount] = {};
  // The statements of query(), by their text.
  std::unordered_map<std::string, sqlite3_stmt*> queries_;
};

}  // namespace platform::registry_detail
