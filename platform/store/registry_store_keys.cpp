// The store's keys: opening, creating, enumerating and deleting them, and the ids of the keys
// looked up before.
#include <cstring>
#include <optional>

#include "platform/store/registry_store.h"

namespace platform::registry_detail {

namespace {

constexpr std::size_t kMaxKeyNameBytes = 255;

// Splits a key path into its levels; false when it breaks the path rules.
bool split_path(std::string_view path, std::vector<std::string_view>* levels) {
  levels->clear();
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('\\', start);
    std::string_view level =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.empty() || level.size() > kMaxKeyNameBytes ||
        level.find('\0') != std::string_view::npos) {
      return false;
    }
    levels->push_back(level);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

Store::KeyAccess Store::access(RegKey key, bool alive) {
  KeyAccess a;
  a.node = handles_.resolve(key, &a.status);
  if (!a.node) return a;
  if (db_ == nullptr) {
    a.status = RegStatus::failed;
  } else if (alive) {
    a.status = check_alive(*a.node);  // another process may have deleted the key
  }
  if (a.status != RegStatus::ok) a.node.reset();
  return a;
}

RegStatus Store::open_key(RegKey parent, std::string_view path, bool create, RegKey* out,
                          bool* created) {
  std::vector<std::string_view> levels;
  if (!split_path(path, &levels)) return RegStatus::bad_path;
  MutexLock lock(db_mutex_);
  KeyAccess a = access(parent, false);
  if (!a.node) return a.status;
  if (!levels.empty() && !(create && read_only_)) {
    // A path looked up before: one read tells whether its key is still there.
    const std::int64_t known = known_path(a.node->id, levels);
    if (known > 0) {
      const int exists = key_exists(known);
      if (exists < 0) return RegStatus::failed;
      if (exists > 0) {
        *out = handles_.new_handle(known);
        if (created != nullptr) *created = false;
        return RegStatus::ok;
      }
      forget_path(a.node->id, levels);
    }
  }
  // Creating reads and writes in one write transaction, so two processes creating the same
  // path end with one key; opening reads its levels in one read transaction.
  std::optional<ReadScope> reading;
  if (!create && levels.size() > 1) reading.emplace(this);
  if (create && (read_only_ || !begin())) return write_failed();
  RegStatus status = check_alive(*a.node);
  std::int64_t id = a.node->id;
  bool made = false;
  // The levels found or made, remembered once they are committed.
  std::vector<std::pair<std::int64_t, std::int64_t>> steps;  // parent, child
  for (std::string_view level : levels) {
    if (status != RegStatus::ok) break;
    std::int64_t child = find_child(id, level);
    if (child < 0) {
      status = RegStatus::failed;
    } else if (child > 0) {
      steps.emplace_back(id, child);
      id = child;
    } else if (!create) {
      status = RegStatus::not_found;
    } else {
      Stmt stmt(kept(Kept::insert_key));
      stmt.bind(1, id).bind(2, level);
      if (stmt.step() != SQLITE_DONE) {
        status = write_failed();
      } else {
        const std::int64_t made_id = sqlite3_last_insert_rowid(db_);
        steps.emplace_back(id, made_id);
        id = made_id;
        made = true;
      }
    }
  }
  if (create) {
    if (status == RegStatus::ok) {
      if (commit()) {
        write_succeeded();
      } else {
        status = write_failed();
      }
    }
    if (status != RegStatus::ok) rollback();
  }
  if (status != RegStatus::ok) return status;
  // Only committed keys: the id of a key made in a transaction rolled back may be given again.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    remember_child(steps[i].first, levels[i], steps[i].second);
  }
  *out = handles_.new_handle(id);
  if (created != nullptr) *created = made;
  return RegStatus::ok;
}

void Store::close_key(RegKey key) {
  if (is_root(key) || key == RegKey::null) return;
  bool hooked = false;
  {
    MutexLock lock(hooks_mutex_);
    hooked = hooked_handles_.count(static_cast<std::uint64_t>(key)) != 0;
  }
  if (hooked) set_pre_commit_hook(key, {});
  handles_.close(key);
}

RegStatus Store::delete_key(RegKey parent, std::string_view path) {
  std::vector<std::string_view> levels;
  if (!split_path(path, &levels)) return RegStatus::bad_path;
  MutexLock lock(db_mutex_);
  KeyAccess a = access(parent, false);
  if (!a.node) return a.status;
  if (read_only_ || !begin()) return write_failed();
  RegStatus status = check_alive(*a.node);
  std::int64_t id = a.node->id;
  std::int64_t parent_id = 0;
  for (std::string_view level : levels) {
    if (status != RegStatus::ok) break;
    std::int64_t child = find_child(id, level);
    if (child < 0) status = RegStatus::failed;
    if (child == 0) status = RegStatus::not_found;
    parent_id = id;
    id = child;
  }
  if (status == RegStatus::ok && (id == kCurrentUserId || id == kClassesRootId)) {
    status = RegStatus::has_subkeys;
  }
  if (status == RegStatus::ok) {
    Stmt children(kept(Kept::has_children));
    children.bind(1, id);
    int rc = children.step();
    if (rc == SQLITE_ROW) status = RegStatus::has_subkeys;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) status = RegStatus::failed;
  }
  if (status == RegStatus::ok) {
    Stmt values(kept(Kept::delete_key_values));
    values.bind(1, id);
    Stmt key(kept(Kept::delete_key));
    key.bind(1, id);
    if (values.step() != SQLITE_DONE || key.step() != SQLITE_DONE) status = write_failed();
  }
  if (status == RegStatus::ok) {
    if (commit()) {
      write_succeeded();
    } else {
      status = write_failed();
    }
  }
  if (status != RegStatus::ok) {
    rollback();
    return status;
  }
  // Handles learn of it before this returns; writes already pending for it are dropped.
  if (!levels.empty()) child_ids_.erase(child_key(parent_id, levels.back()));
  handles_.mark_deleted(id);
  pending_.drop_key(id);
  return RegStatus::ok;
}

RegStatus Store::enum_key(RegKey key, std::uint32_t index, std::string* out) {
  MutexLock lock(db_mutex_);
  KeyAccess a = access(key, false);
  if (!a.node) return a.status;
  Stmt stmt(kept(Kept::enum_key));
  stmt.bind(1, a.node->id).bind(2, static_cast<std::int64_t>(index));
  int rc = stmt.step();
  if (rc == SQLITE_ROW) {
    *out = column_text(stmt.get(), 0);
    return RegStatus::ok;
  }
  if (rc != SQLITE_DONE) return RegStatus::failed;
  RegStatus status = check_alive(*a.node);
  return status == RegStatus::ok ? RegStatus::no_more_items : status;
}

std::int64_t Store::find_child(std::int64_t parent, std::string_view name) {
  Stmt stmt(kept(Kept::find_child));
  stmt.bind(1, parent).bind(2, name);
  int rc = stmt.step();
  if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt.get(), 0);
  return rc == SQLITE_DONE ? 0 : -1;
}

int Store::key_exists(std::int64_t id) {
  Stmt stmt(kept(Kept::key_row));
  stmt.bind(1, id);
  int rc = stmt.step();
  if (rc == SQLITE_ROW) return 1;
  return rc == SQLITE_DONE ? 0 : -1;
}

std::string Store::child_key(std::int64_t parent, std::string_view name) {
  std::string key(sizeof parent, '\0');
  std::memcpy(key.data(), &parent, sizeof parent);
  key.append(name);
  return key;
}

void Store::remember_child(std::int64_t parent, std::string_view name, std::int64_t child) {
  if (child_ids_.size() >= kMaxKnownChildren) child_ids_.clear();
  child_ids_[child_key(parent, name)] = child;
}

std::int64_t Store::known_path(std::int64_t parent, const std::vector<std::string_view>& levels) {
  std::int64_t id = parent;
  for (std::string_view level : levels) {
    const auto it = child_ids_.find(child_key(id, level));
    if (it == child_ids_.end()) return 0;
    id = it->second;
  }
  return id;
}

void Store::forget_path(std::int64_t parent, const std::vector<std::string_view>& levels) {
  std::int64_t id = parent;
  for (std::string_view level : levels) {
    const auto it = child_ids_.find(child_key(id, level));
    if (it == child_ids_.end()) return;
    id = it->second;
    child_ids_.erase(it);
  }
}

RegStatus Store::check_alive(KeyNode& node) {
  if (node.deleted.load()) return RegStatus::key_deleted;
  if (node.id == kCurrentUserId || node.id == kClassesRootId) return RegStatus::ok;
  int exists = key_exists(node.id);
  if (exists < 0) return RegStatus::failed;
  if (exists == 0) {
    node.deleted.store(true);
    pending_.drop_key(node.id);
    return RegStatus::key_deleted;
  }
  return RegStatus::ok;
}

}  // namespace platform::registry_detail
