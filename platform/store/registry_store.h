// Internal to the registry: the store behind the functions of registry.h. One Store per open
// database; the functions in registry.cpp find the current one. Its parts: the handles of open
// keys (registry_handles.h), the value writes not yet committed (registry_pending.h), the kept
// statements (registry_statements.h) and the locks (registry_lock.h). Its sources follow its
// sections: registry_store_open.cpp (schema, opening, a corrupt store kept aside, closing),
// registry_store_keys.cpp, registry_store_values.cpp and registry_store_flush.cpp.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/store/registry.h"
#include "platform/store/registry_handles.h"
#include "platform/store/registry_pending.h"
#include "platform/store/registry_statements.h"

namespace platform::registry_detail {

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
  // says why in either case. On the opening thread, before the store is published.
  bool open(const std::string& dir);
  bool is_open() const { return open_; }
  // For a store that cannot even be opened (no home, no directory): what condition() tells.
  void set_unopenable(std::string path, std::string reason) {
    path_ = std::move(path);
    open_problem_ = std::move(reason);
  }

  // The store's condition; any thread.
  RegistryCondition condition();

  // Every member below may be called from any thread, as the functions of registry.h.
  //
  // Flushes, as every caller below does, one flush at a time: a flush copies every pending
  // write as of one instant, runs the pre-commit hooks of the keys among them without the
  // database lock (other threads keep reading and writing meanwhile), then commits the copies
  // under the lock and leaves pending what was written or failed its hook since. A caller
  // waits for a flush already running, hooks included; no caller runs a hook with the
  // database lock held.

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
  RegStatus query_matching_subkeys(RegKey key,
                                   const std::vector<std::pair<std::string, std::string>>& match,
                                   const std::vector<std::string>& value_names,
                                   std::size_t max_bytes, std::size_t name_bytes,
                                   std::vector<SubkeyStrings>* out);
  RegStatus first_unused_subkey_number(RegKey key, std::string_view prefix, std::int32_t* out);
  RegStatus flush();
  RegStatus set_pre_commit_hook(RegKey key, PreCommitHook hook);

 private:
  using PendingMap = PendingValues::PendingMap;

  // Runs the statements of its life in one read transaction: one snapshot, and the log's read
  // lock taken once instead of once per statement (a few system calls each). Does nothing when
  // a transaction is open already. Made and ended with the store's db_mutex_ held.
  class ReadScope {
   public:
    explicit ReadScope(Store* store) NO_THREAD_SAFETY_ANALYSIS;
    ~ReadScope() NO_THREAD_SAFETY_ANALYSIS;
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    Store* store_;
    bool began_ = false;
  };

  static constexpr std::size_t kMaxKnownChildren = 4096;

  // --- opening ---
  enum class Attach { ready, needs_schema, corrupt, failed };
  // Opening steps, on the opening thread before the store is published (which holds db_mutex_
  // meanwhile). `alone`: the store lock is held (or cannot be had), so the file may be created.
  Attach attach(bool alone) REQUIRES(db_mutex_);
  bool create_schema() REQUIRES(db_mutex_);
  // Reads the schema by preparing the first statement: false when it cannot (a damaged schema
  // shows here).
  bool prepare_statements() REQUIRES(db_mutex_);
  bool set_aside() REQUIRES(db_mutex_);
  void configure() REQUIRES(db_mutex_);
  // Moves a long log into the database, waiting for no one.
  void fold_long_log() REQUIRES(db_mutex_);
  // SQLite's commit hook of the connection (sqlite3_wal_hook): notes the log's length and folds
  // a long log. `self` is the Store.
  static int on_log_commit(void* self, sqlite3* db, const char* name,
                           int pages) NO_THREAD_SAFETY_ANALYSIS;
  void close_db() REQUIRES(db_mutex_);
  // The reason of the last failure on the connection, in SQLite's words with the system's.
  std::string db_reason() const REQUIRES(db_mutex_);
  // After a write to the database failed: notes why; gives failed.
  RegStatus write_failed() REQUIRES(db_mutex_) EXCLUDES(condition_mutex_);
  void write_succeeded() EXCLUDES(condition_mutex_);

  // --- database helpers ---
  // The kept statement `which`, prepared now when it is not yet; null when it cannot be.
  sqlite3_stmt* kept(Kept which) REQUIRES(db_mutex_) { return statements_.get(db_, which); }
  // A statement of query_matching_subkeys for `sql`, kept for the next query of its shape; null
  // when it cannot be prepared.
  sqlite3_stmt* kept_query(const std::string& sql) REQUIRES(db_mutex_) {
    return statements_.query(db_, sql);
  }
  // Steps a kept statement without results to its end: SQLite's result code of the step.
  int run(Kept which) REQUIRES(db_mutex_);
  bool exec(const char* sql) REQUIRES(db_mutex_);
  int exec_rc(const char* sql) REQUIRES(db_mutex_);
  // Starts a write transaction, first making the index of values when the store lacks it.
  bool begin() REQUIRES(db_mutex_);
  bool has_value_index() REQUIRES(db_mutex_);
  bool commit() REQUIRES(db_mutex_);
  void rollback() REQUIRES(db_mutex_);

  // --- keys ---
  // A live key's node; status says why not (then node is null).
  struct KeyAccess {
    std::shared_ptr<KeyNode> node;
    RegStatus status = RegStatus::failed;
  };
  KeyAccess access(RegKey key, bool check_alive) REQUIRES(db_mutex_);
  // The id of the child `name` of `parent`: >0 found, 0 absent, -1 error.
  std::int64_t find_child(std::int64_t parent, std::string_view name) REQUIRES(db_mutex_);
  // 1 present, 0 absent, -1 error.
  int key_exists(std::int64_t id) REQUIRES(db_mutex_);
  // The ids of keys looked up before, by parent and name. A key's parent and name never change
  // and no id is ever given twice, so while a key exists the path to it leads to it: a path
  // known here needs one read to check instead of one per level.
  static std::string child_key(std::int64_t parent, std::string_view name);
  // Notes a committed key.
  void remember_child(std::int64_t parent, std::string_view name, std::int64_t child)
      REQUIRES(db_mutex_);
  // The id at the end of `levels` below `parent` when every level is known; 0 otherwise.
  std::int64_t known_path(std::int64_t parent, const std::vector<std::string_view>& levels)
      REQUIRES(db_mutex_);
  // Forgets the known levels of a path whose key is gone, some of them perhaps with it.
  void forget_path(std::int64_t parent, const std::vector<std::string_view>& levels)
      REQUIRES(db_mutex_);
  // Checks that a non-root key still exists; marks it deleted and gives key_deleted when not.
  RegStatus check_alive(KeyNode& node) REQUIRES(db_mutex_);

  // --- values ---
  // Before a query that the database alone answers: bad_path for an invalid value name, the
  // status of a key that cannot be resolved, else what writing the pending values gives.
  RegStatus ready_for_query(RegKey key, const std::vector<std::string>& value_names);
  // The subkeys of `parent` that query_matching_subkeys lists, appended to `list` in
  // enumeration order: SQLITE_DONE, or SQLite's error. indexed_matches is for a first match of
  // kIndexedValueName, found by its index; scanned_matches for any other.
  int indexed_matches(std::int64_t parent,
                      const std::vector<std::pair<std::string, std::string>>& match,
                      const std::vector<std::string>& value_names, std::size_t max_bytes,
                      std::vector<SubkeyStrings>* list) REQUIRES(db_mutex_);
  int scanned_matches(std::int64_t parent,
                      const std::vector<std::pair<std::string, std::string>>& match,
                      const std::vector<std::string>& value_names, std::size_t max_bytes,
                      std::vector<SubkeyStrings>* list) REQUIRES(db_mutex_);
  // The string value `name` of key `id` from the database: SQLITE_ROW with *text set,
  // SQLITE_DONE when it has none (or a number), or SQLite's error.
  int string_value(std::int64_t id, std::string_view name, std::string* text) REQUIRES(db_mutex_);
  // Steps `stmt` (whose columns are a subkey name, a value name, its type and its data, ordered
  // by subkey name) into one entry per subkey with the string values of `value_names`.
  static int collect_subkey_strings(sqlite3_stmt* stmt, const std::vector<std::string>& value_names,
                                    std::size_t max_bytes, std::vector<SubkeyStrings>* list);

  // --- flushing ---
  // One flush: copy, hooks, commit. ok when nothing was pending or everything copied that
  // passed its hook was committed; failed otherwise (what was not committed stays pending).
  RegStatus flush_run() REQUIRES(flush_run_mutex_) EXCLUDES(db_mutex_, hooks_mutex_);
  // The hooks to call before committing `batches`, with the key each is for.
  struct HookCall {
    std::int64_t key_id;
    std::shared_ptr<PreCommitHook> hook;
  };
  std::vector<HookCall> hooks_for(const std::vector<PendingMap>& batches) EXCLUDES(hooks_mutex_);
  // Commits the copies in `batches` but those of keys in `failed`, and of values no longer
  // pending (deleted since); then drops from pending each committed write not written again.
  RegStatus commit_copies(const std::vector<PendingMap>& batches,
                          const std::vector<std::int64_t>& failed, bool durable)
      REQUIRES(db_mutex_);
  // Wakes the flusher to try again what is still pending.
  void retry_later() EXCLUDES(flush_mutex_);
  bool set_synchronous_full(bool full) REQUIRES(db_mutex_);
  void flusher_main() EXCLUDES(flush_mutex_, db_mutex_);
  void note_dirty() EXCLUDES(flush_mutex_);

  // Set by open() (or set_unopenable()) before the store is published; read-only afterwards.
  std::string path_;
  bool read_only_ = false;    // writes fail at once
  bool open_ = false;         // set by a successful open()
  std::string open_problem_;  // why the store cannot be opened or written; or empty

  // Held by a flush from its copy to the end of its commit, hooks included: one flush at a
  // time, so no older copy is committed over a newer one. Detaching a hook takes it, so
  // detaching waits for a call in progress.
  Mutex flush_run_mutex_ ACQUIRED_BEFORE(db_mutex_, hooks_mutex_);

  // Guards the connection and its statements, and orders flushes against reads: with it held,
  // every write is either pending or committed (a flush drops a pending write only under it,
  // after the write was committed).
  Mutex db_mutex_;
  sqlite3* db_ GUARDED_BY(db_mutex_) = nullptr;  // null once closed
  KeptStatements statements_ GUARDED_BY(db_mutex_);
  // Known keys: child_key(parent, name) -> id. Emptied when it grows past kMaxKnownChildren.
  std::unordered_map<std::string, std::int64_t> child_ids_ GUARDED_BY(db_mutex_);
  bool synchronous_full_ GUARDED_BY(db_mutex_) = false;
  // The store has the index of values by name and data (older stores lack it until a write).
  bool value_index_ GUARDED_BY(db_mutex_) = false;
  // Pages in the log after this connection's last commit (0 before its first).
  int log_pages_ GUARDED_BY(db_mutex_) = 0;

  // The open handles and their keys' nodes; its lock is taken after db_mutex_ when both are.
  KeyHandles handles_;

  // Pre-commit hooks by key id, then by handle. A hook is called with flush_run_mutex_ held and
  // neither db_mutex_ nor hooks_mutex_.
  Mutex hooks_mutex_ ACQUIRED_AFTER(db_mutex_);
  std::unordered_map<std::int64_t, std::map<std::uint64_t, std::shared_ptr<PreCommitHook>>> hooks_
      GUARDED_BY(hooks_mutex_);
  // handle -> key id
  std::unordered_map<std::uint64_t, std::int64_t> hooked_handles_ GUARDED_BY(hooks_mutex_);

  // Value writes not yet committed. A write is there or in the database whenever db_mutex_ is
  // held: a flush drops one only under db_mutex_, once it is committed.
  PendingValues pending_;

  // The last failed write's reason, cleared by a commit; empty while writes work.
  Mutex condition_mutex_;
  std::string write_problem_ GUARDED_BY(condition_mutex_);

  // Flusher thread state.
  std::atomic<bool> dirty_{false};          // writes are pending
  std::atomic<bool> write_through_{false};  // after shutdown: every write flushes at once
  Mutex flush_mutex_;
  CondVar flush_cv_;  // with flush_mutex_: stop_ or dirty_ changed
  bool stop_ GUARDED_BY(flush_mutex_) = false;
  std::thread flusher_;
};

}  // namespace platform::registry_detail
