// The per-user registry: a hierarchy of keys, each with named string and 32-bit values, shared
// by every process of the user and kept in an SQLite database.
//
// Where it lives: $XDG_DATA_HOME/quenlo/registry.db (XDG_DATA_HOME defaults to ~/.local/share;
// a relative XDG_DATA_HOME is ignored). The directory is made mode 0700, the database and the lock
// file 0600. The schema is described beside its definition in registry_store_open.cpp;
// `sqlite3` on the file shows it (".schema"), and the view reg_entries lists every value with its
// key's full path.
//
// Model:
//   - Two roots, current_user and classes_root, both private to the user.
//   - A key path is relative to an open key (or a root): levels separated by single backslashes,
//     no empty level, no leading or trailing backslash, each level 1 to 255 bytes without a zero
//     byte. An empty path names the key itself. Names are compared byte for byte (case counts).
//   - Subkeys are enumerated in byte order of their names, which is stable while the key's set
//     of subkeys does not change.
//   - A value is a string (stored up to its first zero byte) or a 32-bit unsigned number.
//
// Durability and speed:
//   - Value writes are served from memory (well under a microsecond) and written to the database
//     by a background thread in one transaction at most kFlushIntervalMs later. Creating and
//     deleting keys and deleting values are committed before the call returns.
//   - Writes are committed in the order they were made: a flush copies every pending write as of
//     one instant, so of two writes made one after the other, the later is never in the
//     database without the earlier.
//   - Everything pending is written at normal process exit, at unload of this library, and by
//     flush_registry(). At exit a failed write is retried, and what still cannot be saved is
//     reported on standard error with the store's path and reason; then the store is closed.
//     Its log is moved into the database file once it has grown past half a mebibyte (at a
//     commit, or at exit), not at every exit: a new log costs every command two syncs.
//   - Opening an existing store only reads it, so a full disk or a read-only file never stops
//     it from being read. A missing store is created under the store lock (concurrent first runs
//     all succeed). A corrupt store is moved aside, with its -wal and -shm files, as
//     "registry.db.corrupt-YYYYMMDD-HHMMSS" (local time), a new one is made, and a one-line
//     warning goes to standard error.
//   - A process killed at any instant leaves a valid store holding every key whose creation had
//     returned and every value as of at most one flush interval before the kill.
//   - Reads and enumerations see this process's pending writes and every other process's commits.
//
// Threads: every function may be called from any thread, and a handle may be used from any
// thread, also from several at once. Nothing throws.
//
// Fork: an SQLite connection cannot cross fork(). A child of a process that has used the registry
// must exec before it uses the registry itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

// A key handle. The roots are fixed values; other handles come from open_key/create_key and stay
// valid until close_key. Handle values are never reused within a process.
enum class RegKey : std::uint64_t { null = 0, current_user = 1, classes_root = 2 };

enum class RegType : std::uint32_t { string = 1, dword = 4 };  // the REG_SZ and REG_DWORD numbers

enum class RegStatus {
  ok,
  not_found,       // no such key or value
  no_more_items,   // enumeration index past the last item
  more_data,       // the string (with its terminating zero) is larger than the caller's bound
  wrong_type,      // the value exists with the other type
  key_deleted,     // the handle's key has been deleted (by this or another process)
  invalid_handle,  // null, closed or unknown handle
  bad_path,        // a path or name that breaks the rules above
  has_subkeys,     // delete_key of a key that still has subkeys, or of a root
  failed,          // the store cannot be opened, read or written
};

// Short name of a status, for messages ("ok", "not_found", ...).
const char* to_string(RegStatus status);

// The longest time a value write stays in memory only (plus the time one flush takes).
inline constexpr std::uint32_t kFlushIntervalMs = 200;

// Opens the existing key at `path` below `parent` (a root or an open key). On ok, *out is a new
// handle the caller closes with close_key; otherwise *out is RegKey::null.
RegStatus open_key(RegKey parent, std::string_view path, RegKey* out);

// Like open_key, but creates the key and every missing level first (committed before it
// returns). *created, when given, tells whether the last level was new.
RegStatus create_key(RegKey parent, std::string_view path, RegKey* out, bool* created = nullptr);

// Closes a handle from open_key/create_key. Closing a root, null or an already closed handle
// does nothing. Pending writes made through the handle are kept; its pre-commit hook is detached.
void close_key(RegKey key);

// Deletes the key at `path` below `parent` with its values, committed before it returns. The key
// must have no subkeys (has_subkeys otherwise) and must not be a root. Handles open on it stay
// valid to close, but every later read or write through them gives key_deleted.
RegStatus delete_key(RegKey parent, std::string_view path);

// Stores a value, creating or replacing it (of either type). Pending until the next flush.
RegStatus set_string_value(RegKey key, std::string_view name, std::string_view text);
RegStatus set_dword_value(RegKey key, std::string_view name, std::uint32_t value);

// Reads a string value. `max_bytes` bounds the data including its terminating zero byte: a string
// of n bytes needs n + 1. On ok, *out is the text; on any other result *out is unchanged
// (more_data when the string does not fit, wrong_type for a number).
RegStatus query_string_value(RegKey key, std::string_view name, std::size_t max_bytes,
                             std::string* out);
// Reads a 32-bit value. On ok, *out is the number; otherwise unchanged.
RegStatus query_dword_value(RegKey key, std::string_view name, std::uint32_t* out);

// The name of subkey number `index` (from 0, in byte order of the names). `max_bytes` bounds the
// name including a terminating zero: more_data when it does not fit, no_more_items past the
// last. *out is set only on ok.
RegStatus enum_key(RegKey key, std::uint32_t index, std::size_t max_bytes, std::string* out);

// One subkey and the string values asked for, in the order of the names asked.
struct SubkeyStrings {
  std::string name;
  std::vector<std::optional<std::string>> values;  // empty when absent, a number or too long
};

// Every subkey of `key` in enumeration order (byte order of the names), each with its string
// values named in `value_names`, in one read of the store: what enumerating the subkeys and
// opening each to query its values gives, much faster for many subkeys. A value longer than
// `max_bytes` with its terminating zero counts as absent. Pending writes are written first. On
// ok *out holds the list; on failure it is unchanged.
RegStatus query_subkey_strings(RegKey key, const std::vector<std::string>& value_names,
                               std::size_t max_bytes, std::vector<SubkeyStrings>* out);

// The one value name the store indexes by its text: query_matching_subkeys whose first match
// has this name reads only the subkeys that hold that text.
inline constexpr char kIndexedValueName[] = "FileName";

// The subkeys of `key` that hold every string value of `match` (a value name and its text, both
// compared byte for byte), in enumeration order, each with its string values named in
// `value_names` as query_subkey_strings gives them. `name_bytes`, when not 0, lists them as an
// enumeration with enum_key and that bound would: a subkey name that does not fit ends the list,
// and the subkeys after it are left out. When the first match is of kIndexedValueName, the
// store's index finds them, so the cost follows the subkeys that hold that value, not all of
// `key`'s; otherwise every subkey is looked at. Pending writes are written first. On ok
// *out holds the list (empty when none matches); on failure it is unchanged.
RegStatus query_matching_subkeys(RegKey key,
                                 const std::vector<std::pair<std::string, std::string>>& match,
                                 const std::vector<std::string>& value_names, std::size_t max_bytes,
                                 std::size_t name_bytes, std::vector<SubkeyStrings>* out);

// The smallest number n from 0 such that `key` has no subkey named `prefix` followed by n in
// decimal (without leading zeros), from the names alone: no value is read. On ok *out is n; on
// failure it is unchanged.
RegStatus first_unused_subkey_number(RegKey key, std::string_view prefix, std::int32_t* out);

// The name and type of value number `index` (from 0, in byte order of the names), counting
// pending writes. *name and *type are set only on ok.
RegStatus enum_value(RegKey key, std::uint32_t index, std::string* name, RegType* type);

// Deletes a value, committed before it returns. not_found when there is none.
RegStatus delete_value(RegKey key, std::string_view name);

// A step that must be done before values are committed, such as making durable the file bytes
// that the values describe. Returns false when it failed.
using PreCommitHook = std::function<bool()>;

// Attaches `hook` to the handle `key` (replacing one attached before; an empty hook detaches).
// Contract of the calls:
//   - Every flush that is about to commit values of the handle's key calls the hook first, after
//     copying the pending values (of every key, as of one instant) and before the transaction
//     that commits the copies, so a value written before the hook started is committed only
//     after the hook returned true. Writes made after the copy (while the hook runs, say) stay
//     pending for the next flush; readers see them meanwhile.
//   - The background flusher calls it at most once per kFlushIntervalMs; flush_registry() and
//     the flush at exit call it too when they commit values of the key. A flush with nothing
//     pending for the key does not call it.
//   - Several handles of one key each have their own hook; all run, in no set order.
//   - When a hook returns false, the values of its key copied for that flush are not committed:
//     they stay pending (a newer write of the same value wins) for the next flush, which calls
//     the hook again. Other keys are committed as usual.
//   - A flush that ran a hook commits durably (the store's log is synced before it returns).
//   - It runs on the flushing thread (the flusher, or the caller of flush_registry(),
//     checkpoint_registry(), enum_value(), query_subkey_strings() or of a write after exit
//     began) without the store's database lock: other threads open, read and write keys while
//     it runs; only other flushes (and those callers) wait for it. It must not call the
//     registry and must not wait for a thread that may be calling the registry.
// Detaching (an empty hook, or close_key of the handle) waits for a flush in progress to end;
// once it returns, the hook is never called again. ok, or invalid_handle/key_deleted as
// for a write, or failed when the store is not open.
RegStatus set_pre_commit_hook(RegKey key, PreCommitHook hook);

// Writes every pending value write to the database now. ok, or failed when the store cannot be
// written (the writes are then kept pending for the next attempt).
RegStatus flush_registry();

// Flushes, and moves the store's log into the database file when it has grown long, so that
// the next process to open the store starts from a short log. Never waits for other processes.
// Called when the control module is unloaded.
RegStatus checkpoint_registry();

// What is known of the store, for messages. A store that cannot be written still serves what it
// can read: downloads run, but their records are not kept.
struct RegistryCondition {
  bool readable = false;  // the store is open: records can be read
  bool writable = false;  // writes are being saved
  std::string path;       // the database file; empty when no home directory can be found
  std::string reason;     // why it is not readable or not writable; empty when it is both
  // One line naming the path and the reason, such as "the store /home/u/.local/share/quenlo/
  // registry.db cannot be written: database or disk is full"; empty when readable and writable.
  std::string message() const;
};
// The current store's condition, opening it when needed. The write side reflects the last write
// attempted (a full disk shows once a write has failed, and clears when one succeeds).
RegistryCondition registry_condition();

// The database file the store uses, or would use when opened now: from the current environment.
// Empty when no home directory can be found.
std::string registry_database_path();

// A per-user lock across processes and threads: while one StoreLock lives, no other StoreLock of
// this user (in this process or another) can be taken. It guards a read-then-create sequence,
// such as finding the next free record number and creating that record, so that two downloads
// started at the same moment never share a record. It is an flock() on "registry.lock" beside
// the database, plus a mutex for the threads of one process. Not recursive: a thread must not take
// a second StoreLock while it holds one. The constructor blocks until the lock is held (or, when
// the lock file cannot be opened, returns at once with held() false so the caller still runs).
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // True when the cross-process lock is held (the in-process mutex always is).
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace QUENLO_PLATFORM_API
