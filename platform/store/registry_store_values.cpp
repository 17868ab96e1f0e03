// The store's values: writes kept pending until a flush, reads that see them, deletion, and
// the queries over the values of many subkeys at once.
#include <algorithm>
#include <optional>

#include "platform/store/registry_store.h"

namespace platform::registry_detail {

namespace {

constexpr std::size_t kMaxValueNameBytes = 16383;

bool valid_value_name(std::string_view name) {
  return name.size() <= kMaxValueNameBytes && name.find('\0') == std::string_view::npos;
}

}  // namespace

RegStatus Store::set_value(RegKey key, std::string_view name, RegType type, std::uint32_t dword,
                           std::string_view text) {
  if (!valid_value_name(name)) return RegStatus::bad_path;
  std::int64_t id = 0;
  RegStatus status = handles_.resolve_id(key, &id);
  if (status != RegStatus::ok) return status;
  if (read_only_) return RegStatus::failed;  // nothing could ever save it
  pending_.set(id, name, type, dword, text);
  note_dirty();
  if (write_through_.load()) return flush();
  return RegStatus::ok;
}

RegStatus Store::query_value(RegKey key, std::string_view name, PendingValue* out) {
  if (!valid_value_name(name)) return RegStatus::bad_path;
  // With db_mutex_ held no flush is half done: a write is either pending or committed.
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, false);
  if (!a.node) return a.status;
  const bool pending = pending_.get(a.node->id, name, out);
  // Another process may have deleted the key. A value found in the database needs no check:
  // a key's values go in the same transaction as the key.
  if (pending) return check_alive(*a.node);
  Stmt stmt(kept(Kept::get_value));
  stmt.bind(1, a.node->id).bind(2, name);
  int rc = stmt.step();
  if (rc == SQLITE_ROW) {
    out->type = sqlite3_column_int64(stmt.get(), 0) == static_cast<std::int64_t>(RegType::dword)
                    ? RegType::dword
                    : RegType::string;
    if (out->type == RegType::dword) {
      out->dword = static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 1));
      out->text.clear();
    } else {
      out->dword = 0;
      out->text = column_text(stmt.get(), 1);
    }
    return RegStatus::ok;
  }
  if (rc != SQLITE_DONE) return RegStatus::failed;
  const RegStatus status = check_alive(*a.node);
  return status == RegStatus::ok ? RegStatus::not_found : status;
}

RegStatus Store::enum_value(RegKey key, std::uint32_t index, std::string* name, RegType* type) {
  RegStatus status = RegStatus::ok;
  if (!handles_.resolve(key, &status)) return status;
  // Rare: write what is pending, then the database alone has the answer.
  status = flush();
  if (status != RegStatus::ok) return status;
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, false);
  if (!a.node) return a.status;
  Stmt stmt(kept(Kept::enum_value));
  stmt.bind(1, a.node->id).bind(2, static_cast<std::int64_t>(index));
  int rc = stmt.step();
  if (rc == SQLITE_ROW) {
    *name = column_text(stmt.get(), 0);
    *type = sqlite3_column_int64(stmt.get(), 1) == static_cast<std::int64_t>(RegType::dword)
                ? RegType::dword
                : RegType::string;
    return RegStatus::ok;
  }
  if (rc != SQLITE_DONE) return RegStatus::failed;
  status = check_alive(*a.node);
  return status == RegStatus::ok ? RegStatus::no_more_items : status;
}

RegStatus Store::ready_for_query(RegKey key, const std::vector<std::string>& value_names) {
  for (const std::string& name : value_names) {
    if (!valid_value_name(name)) return RegStatus::bad_path;
  }
  RegStatus status = RegStatus::ok;
  if (!handles_.resolve(key, &status)) return status;
  // What is pending is written first: then the database alone has the answer.
  return flush();
}

RegStatus Store::query_subkey_strings(RegKey key, const std::vector<std::string>& value_names,
                                      std::size_t max_bytes, std::vector<SubkeyStrings>* out) {
  if (const RegStatus status = ready_for_query(key, value_names); status != RegStatus::ok) {
    return status;
  }
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, true);
  if (!a.node) return a.status;
  std::string sql =
      "SELECT k.name, v.name, v.type, v.data FROM reg_key AS k LEFT JOIN reg_value AS v "
      "ON v.key = k.id AND v.name IN (";
  for (std::size_t i = 0; i < value_names.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    sql += std::to_string(i + 2);
  }
  if (value_names.empty()) sql += "NULL";
  sql += ") WHERE k.parent = ?1 ORDER BY k.name";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return RegStatus::failed;
  }
  // Owned here, not one of the persistent statements: finalized, not reset.
  sqlite3_bind_int64(raw, 1, a.node->id);
  for (std::size_t i = 0; i < value_names.size(); ++i) {
    sqlite3_bind_text(raw, static_cast<int>(i + 2), value_names[i].c_str(),
                      static_cast<int>(value_names[i].size()), SQLITE_STATIC);
  }
  std::vector<SubkeyStrings> list;
  const int rc = collect_subkey_strings(raw, value_names, max_bytes, &list);
  sqlite3_finalize(raw);
  if (rc != SQLITE_DONE) return RegStatus::failed;
  *out = std::move(list);
  return RegStatus::ok;
}

int Store::collect_subkey_strings(sqlite3_stmt* stmt, const std::vector<std::string>& value_names,
                                  std::size_t max_bytes, std::vector<SubkeyStrings>* list) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string name = column_text(stmt, 0);
    if (list->empty() || list->back().name != name) {
      list->push_back(
          {std::move(name), std::vector<std::optional<std::string>>(value_names.size())});
    }
    if (sqlite3_column_type(stmt, 1) == SQLITE_NULL ||
        sqlite3_column_int64(stmt, 2) != static_cast<std::int64_t>(RegType::string)) {
      continue;
    }
    const std::string value_name = column_text(stmt, 1);
    std::string text = column_text(stmt, 3);
    if (text.size() + 1 > max_bytes) continue;
    for (std::size_t i = 0; i < value_names.size(); ++i) {
      if (value_names[i] == value_name) list->back().values[i] = text;
    }
  }
  return rc;
}

RegStatus Store::query_matching_subkeys(
    RegKey key, const std::vector<std::pair<std::string, std::string>>& match,
    const std::vector<std::string>& value_names, std::size_t max_bytes, std::size_t name_bytes,
    std::vector<SubkeyStrings>* out) {
  for (const auto& [name, text] : match) {
    if (!valid_value_name(name)) return RegStatus::bad_path;
  }
  if (const RegStatus status = ready_for_query(key, value_names); status != RegStatus::ok) {
    return status;
  }
  MutexLock lock(db_mutex_);
  // One snapshot for every read below.
  ReadScope reading(this);
  KeyAccess a = access(key, true);
  if (!a.node) return a.status;
  // Without the index (a store that has not been written since it was made without it), every
  // subkey is looked at.
  const bool indexed = !match.empty() && match.front().first == kIndexedValueName &&
                       kept(Kept::indexed_holders) != nullptr;
  std::vector<SubkeyStrings> list;
  const int rc = indexed ? indexed_matches(a.node->id, match, value_names, max_bytes, &list)
                         : scanned_matches(a.node->id, match, value_names, max_bytes, &list);
  bool ok = rc == SQLITE_DONE;
  if (ok && name_bytes > 0 && !list.empty()) {
    // The first name that does not fit, among those up to the last match, ends the list.
    Stmt names(kept(Kept::first_long_name));
    names.bind(1, a.node->id)
        .bind(2, std::string_view(list.back().name))
        .bind(3, static_cast<std::int64_t>(name_bytes));
    const int found = names.step();
    if (found == SQLITE_ROW) {
      const std::string end = column_text(names.get(), 0);
      std::erase_if(list, [&end](const SubkeyStrings& entry) { return entry.name >= end; });
    }
    ok = found == SQLITE_ROW || found == SQLITE_DONE;
  }
  if (!ok) return RegStatus::failed;
  *out = std::move(list);
  return RegStatus::ok;
}

int Store::string_value(std::int64_t id, std::string_view name, std::string* text) {
  Stmt stmt(kept(Kept::get_value));
  stmt.bind(1, id).bind(2, name);
  const int rc = stmt.step();
  if (rc != SQLITE_ROW) return rc;
  if (sqlite3_column_int64(stmt.get(), 0) != static_cast<std::int64_t>(RegType::string)) {
    return SQLITE_DONE;
  }
  *text = column_text(stmt.get(), 1);
  return SQLITE_ROW;
}

int Store::indexed_matches(std::int64_t parent,
                           const std::vector<std::pair<std::string, std::string>>& match,
                           const std::vector<std::string>& value_names, std::size_t max_bytes,
                           std::vector<SubkeyStrings>* list) {
  // The keys that hold the indexed value's text, from its index: few, whatever the store holds.
  std::vector<std::int64_t> holders;
  {
    Stmt stmt(kept(Kept::indexed_holders));
    stmt.bind(1, std::string_view(match.front().second));
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) holders.push_back(sqlite3_column_int64(stmt.get(), 0));
    if (rc != SQLITE_DONE) return rc;
  }

  std::string text;
  for (const std::int64_t id : holders) {
    std::string name;
    {
      Stmt row(kept(Kept::key_row));
      row.bind(1, id);
      const int rc = row.step();
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return rc;
      if (sqlite3_column_int64(row.get(), 0) != parent) continue;
      name = column_text(row.get(), 1);
    }
    bool matches = true;
    for (std::size_t i = 1; i < match.size() && matches; ++i) {
      const int rc = string_value(id, match[i].first, &text);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
      matches = rc == SQLITE_ROW && text == match[i].second;
    }
    if (!matches) continue;
    SubkeyStrings entry{std::move(name),
                        std::vector<std::optional<std::string>>(value_names.size())};
    for (std::size_t i = 0; i < value_names.size(); ++i) {
      const int rc = string_value(id, value_names[i], &text);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
      if (rc == SQLITE_ROW && text.size() + 1 <= max_bytes) entry.values[i] = text;
    }
    list->push_back(std::move(entry));
  }
  // In enumeration order: byte order of the names, as SQLite orders them.
  std::sort(list->begin(), list->end(),
            [](const SubkeyStrings& a, const SubkeyStrings& b) { return a.name < b.name; });
  return SQLITE_DONE;
}

int Store::scanned_matches(std::int64_t parent,
                           const std::vector<std::pair<std::string, std::string>>& match,
                           const std::vector<std::string>& value_names, std::size_t max_bytes,
                           std::vector<SubkeyStrings>* list) {
  // Parameters: ?1 the key, then each match's name and text, then the value names.
  int next = 2;
  std::string sql = "SELECT k.name, v.name, v.type, v.data FROM ";
  std::string conditions;
  for (std::size_t i = 0; i < match.size(); ++i) {
    const std::string m = "m" + std::to_string(i);
    sql += "reg_value AS " + m + (i == 0 ? ", reg_key AS k" : "") + ", ";
    conditions += " AND " + m + ".key = k.id AND " + m + ".name = ?" + std::to_string(next) +
                  " AND " + m + ".data = ?" + std::to_string(next + 1) + " AND " + m +
                  ".type = " + std::to_string(static_cast<int>(RegType::string));
    next += 2;
  }
  if (match.empty()) {
    sql += "reg_key AS k ";
  } else {
    sql.resize(sql.size() - std::string_view(", ").size());
    sql += ' ';
  }
  sql += "LEFT JOIN reg_value AS v ON v.key = k.id AND v.name IN (";
  const int first_value_name = next;
  for (std::size_t i = 0; i < value_names.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    sql += std::to_string(next++);
  }
  if (value_names.empty()) sql += "NULL";
  sql += ") WHERE k.parent = ?1" + conditions + " ORDER BY k.name";
  // Kept for the next query of the same shape: the text depends only on how many names there
  // are.
  Stmt query(kept_query(sql));
  if (query.get() == nullptr) return SQLITE_ERROR;
  query.bind(1, parent);
  for (std::size_t i = 0; i < match.size(); ++i) {
    const int at = 2 + 2 * static_cast<int>(i);
    query.bind(at, std::string_view(match[i].first));
    query.bind(at + 1, std::string_view(match[i].second));
  }
  for (std::size_t i = 0; i < value_names.size(); ++i) {
    query.bind(first_value_name + static_cast<int>(i), std::string_view(value_names[i]));
  }
  return collect_subkey_strings(query.get(), value_names, max_bytes, list);
}

RegStatus Store::first_unused_subkey_number(RegKey key, std::string_view prefix,
                                            std::int32_t* out) {
  MutexLock lock(db_mutex_);
  ReadScope reading(this);
  KeyAccess a = access(key, true);
  if (!a.node) return a.status;
  const std::string low = std::string(prefix) + '0';
  const std::string high = std::string(prefix) + static_cast<char>('9' + 1);
  Stmt names(kept(Kept::subkey_numbers));
  names.bind(1, a.node->id).bind(2, std::string_view(low)).bind(3, std::string_view(high));
  sqlite3_stmt* raw = names.get();
  // Of m names, the smallest unused number is at most m: only those below m + 1 count.
  std::vector<std::int64_t> numbers;
  int rc;
  while ((rc = names.step()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const std::string_view digits =
        std::string_view(text != nullptr ? text : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)))
            .substr(prefix.size());
    // Only the name as the number is written: no sign, no leading zero, nothing after it.
    if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1) ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    std::int64_t value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    numbers.push_back(value);
  }
  if (rc != SQLITE_DONE) return RegStatus::failed;
  std::vector<bool> used(numbers.size() + 1, false);
  for (const std::int64_t value : numbers) {
    if (value < static_cast<std::int64_t>(used.size()))
      used[static_cast<std::size_t>(value)] = true;
  }
  std::int64_t n = 0;
  while (used[static_cast<std::size_t>(n)]) ++n;
  *out = static_cast<std::int32_t>(n);
  return RegStatus::ok;
}

RegStatus Store::delete_value(RegKey key, std::string_view name) {
  if (!valid_value_name(name)) return RegStatus::bad_path;
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, false);
  if (!a.node) return a.status;
  if (read_only_) return RegStatus::failed;
  const bool was_pending = pending_.erase(a.node->id, name);
  Stmt stmt(kept(Kept::delete_value));
  stmt.bind(1, a.node->id).bind(2, name);
  if (stmt.step() != SQLITE_DONE) return write_failed();
  write_succeeded();
  if (was_pending || sqlite3_changes(db_) > 0) return RegStatus::ok;
  RegStatus status = check_alive(*a.node);
  return status == RegStatus::ok ? RegStatus::not_found : status;
}

}  // namespace platform::registry_detail
