// Internal to the registry: the store behind the functions of registry.h. One Store per open
// database; the functions in registry.cpp find the current one.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"

namespace platform::registry_detail {

// One key that has handles open on it (or a root). Shared by every handle of the key.
struct KeyNode {
  explicit KeyNode(std::int64_t key_id) : id(key_id) {}
  const std::int64_t id;             // reg_key.id
  std::atomic<bool> deleted{false};  // set once the key is known to be gone
  int open_handles = 0;              // guarded by Store::nodes_mutex_
};

// A value write not yet in the database.
struct PendingValue {
  RegType type = RegType::string;
  std::uint32_t dword = 0;
  std::string text;
};

// The directory of the current store (opening it when needed); empty when it has none.
std::string current_store_directory();

// Takes the cross-process store lock on "registry.lock" in `dir`: the descriptor holding it, or
// -1 when the lock file cannot be opened or locked (the caller then goes on unlocked).
int lock_store_directory(const std::string& dir);
// Lets go of a lock from lock_store_directory; -1 does nothing.
void unlock_store_directory(int fd);

class Store {
 public:
  Store() = default;
  ~Store();  // closes the database; call shutdown() first
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the database "registry.db" in `dir` (which exists) and starts the flusher. An
  // existing store is only read. A missing or empty one is created (mode 0600) under the store
  // lock; a corrupt one is moved aside under the store lock and replaced, with a warning on
  // standard error. A store that can be read but not written opens read-only: writes then fail
  // at once. False when it cannot be opened; every operation then gives failed. condition()
  // says why in either case.
  bool open(const std::string& dir);
  bool is_open() const { return open_; }
  // For a store that cannot even be opened (no home, no directory): what condition() tells.
  void set_unopenable(std::string path, std::string reason) {
    path_ = std::move(path);
    open_problem_ = std::move(reason);
  }

  // The store's condition; any thread.
  RegistryCondition condition();

  // Stops the flusher and flushes (retrying a failed flush a few times; what still cannot be
  // saved is reported on standard error with the path and reason), moves a long log into the
  // database and closes it. Later operations give failed.
  void shutdown();

  // Flushes and moves a long log into the database file, waiting for no other process.
  RegStatus checkpoint();

  RegStatus open_key(RegKey parent, std::string_view path, bool create, RegKey* out, bool* created);
  void close_key(RegKey key);
  RegStatus delete_key(RegKey parent, std::string_view path);

  RegStatus set_value(RegKey key, std::string_view name, RegType type, std::uint32_t dword,
                      std::string_view text);
  RegStatus query_value(RegKey key, std::string_view name, PendingValue* out);
  RegStatus enum_key(RegKey key, std::uint32_t index, std::string* out);
  RegStatus enum_value(RegKey key, std::uint32_t index, std::string* name, RegType* type);
  RegStatus delete_value(RegKey key, std::string_view name);
  RegStatus query_subkey_strings(RegKey key, const std::vector<std::string>& value_names,
                                 std::size_t max_bytes, std::vector<SubkeyStrings>* out);
  RegStatus flush();
  RegStatus set_pre_commit_hook(RegKey key, PreCommitHook hook);

 private:
  static constexpr std::size_t kHandleShards = 16;
  static constexpr std::size_t kValueShards = 64;

  struct HandleEntry {
    std::shared_ptr<KeyNode> node;
  };
  struct alignas(64) HandleShard {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, HandleEntry> map;
  };
  using ValueMap = std::map<std::string, PendingValue, std::less<>>;
  using PendingMap = std::unordered_map<std::int64_t, ValueMap>;
  struct alignas(64) ValueShard {
    std::mutex mutex;
    PendingMap keys;
  };

  // A prepared statement, reset (and its bindings cleared) when the guard goes.
  class Stmt {
   public:
    explicit Stmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Stmt() {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return stmt_; }
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, std::string_view text);
    int step() { return sqlite3_step(stmt_); }

   private:
    sqlite3_stmt* stmt_;
  };

  HandleShard& handle_shard(RegKey key) {
    return handle_shards_[static_cast<std::uint64_t>(key) % kHandleShards];
  }
  ValueShard& value_shard(std::int64_t key_id, std::string_view name) {
    std::size_t h = std::hash<std::string_view>{}(name) ^
                    (static_cast<std::size_t>(key_id) * 0x9E3779B97F4A7C15ull);
    return value_shards_[h % kValueShards];
  }

  // The node of a live handle or root; null with *status set otherwise. A deleted key gives
  // key_deleted.
  std::shared_ptr<KeyNode> resolve(RegKey key, RegStatus* status);
  // Same for the hot write path, without touching the node's reference count.
  RegStatus resolve_id(RegKey key, std::int64_t* id);

  enum class Attach { ready, needs_schema, corrupt, failed };
  // Opening steps, on the opening thread before the store is published. `alone`: the store lock
  // is held (or cannot be had), so the file may be created.
  Attach attach(bool alone);
  bool create_schema();
  bool prepare_statements();
  bool set_aside();
  void configure();
  // With db_mutex_ held: moves a long log into the database, waiting for no one.
  void fold_long_log();
  void close_db();
  // The reason of the last failure on the connection, in SQLite's words with the system's.
  std::string db_reason() const;

  // A live key's node with db_mutex_ held; status says why not (then node is null).
  struct KeyAccess {
    std::shared_ptr<KeyNode> node;
    std::unique_lock<std::mutex> lock;
    RegStatus status = RegStatus::failed;
  };
  KeyAccess access(RegKey key, bool check_alive);
  // With db_mutex_ held, after a write to the database failed: notes why; gives failed.
  RegStatus write_failed();
  void write_succeeded();

  // With db_mutex_ held:
  bool exec(const char* sql);
  int exec_rc(const char* sql);
  bool begin();
  bool commit();
  void rollback();
  // The id of the child `name` of `parent`: >0 found, 0 absent, -1 error.
  std::int64_t find_child(std::int64_t parent, std::string_view name);
  // 1 present, 0 absent, -1 error.
  int key_exists(std::int64_t id);
  // Checks that a non-root key still exists; marks it deleted and gives key_deleted when not.
  RegStatus check_alive(KeyNode& node);
  void mark_deleted(std::int64_t id);
  void drop_pending(std::int64_t id);
  RegStatus flush_locked();
  // Puts writes taken by a flush back; a newer pending write of the same value wins.
  void restore_pending(PendingMap& batch);
  // Runs the hooks of the keys in `batches`; moves the values of keys whose hook failed back to
  // pending. True when any hook ran.
  bool run_pre_commit_hooks(std::vector<PendingMap>& batches);
  bool set_synchronous_full(bool full);
  RegKey new_handle(std::int64_t id);

  void flusher_main();
  void note_dirty();

  // Set by open() before the store is published; read-only afterwards.
  std::string path_;
  bool read_only_ = false;             // writes fail at once
  sqlite3* db_ = nullptr;              // null once closed; with db_mutex_ held
  bool open_ = false;                  // set by a successful open()
  std::shared_ptr<KeyNode> roots_[2];  // current_user, classes_root; set by open()

  // Guards the connection and its statements, and orders flushes against reads.
  std::mutex db_mutex_;
  sqlite3_stmt* find_child_ = nullptr;
  sqlite3_stmt* key_exists_ = nullptr;
  sqlite3_stmt* insert_key_ = nullptr;
  sqlite3_stmt* has_children_ = nullptr;
  sqlite3_stmt* delete_key_ = nullptr;
  sqlite3_stmt* delete_key_values_ = nullptr;
  sqlite3_stmt* enum_key_ = nullptr;
  sqlite3_stmt* get_value_ = nullptr;
  sqlite3_stmt* put_value_ = nullptr;
  sqlite3_stmt* delete_value_ = nullptr;
  sqlite3_stmt* enum_value_ = nullptr;

  // Guards nodes_ and KeyNode::open_handles. Taken after db_mutex_ when both are needed.
  std::mutex nodes_mutex_;
  std::unordered_map<std::int64_t, std::shared_ptr<KeyNode>> nodes_;

  // Pre-commit hooks by key id, then by handle. Taken after db_mutex_; a hook is called with
  // db_mutex_ held and hooks_mutex_ released, so detaching under db_mutex_ waits for a call.
  std::mutex hooks_mutex_;
  std::unordered_map<std::int64_t, std::map<std::uint64_t, std::shared_ptr<PreCommitHook>>> hooks_;
  std::unordered_map<std::uint64_t, std::int64_t> hooked_handles_;  // handle -> key id
  bool synchronous_full_ = false;                                   // with db_mutex_ held

  HandleShard handle_shards_[kHandleShards];
  ValueShard value_shards_[kValueShards];

  // Why the store cannot be opened or written; empty while it works.
  std::mutex condition_mutex_;
  std::string open_problem_;   // set by open()
  std::string write_problem_;  // the last failed write's reason, cleared by a commit

  // Flusher thread state.
  std::atomic<bool> dirty_{false};          // writes are pending
  std::atomic<bool> write_through_{false};  // after shutdown: every write flushes at once
  std::mutex flush_mutex_;                  // guards stop_, with flush_cv_
  std::condition_variable flush_cv_;
  bool stop_ = false;
  std::thread flusher_;
};

}  // namespace platform::registry_detail
