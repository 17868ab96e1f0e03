#include "platform/store/registry.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/store/registry_lock.h"
#include "platform/store/registry_store.h"
#include "platform/testing/faults.h"

namespace platform QUENLO_PLATFORM_API {

namespace {

using registry_detail::PendingValue;
using registry_detail::Store;

// The current store. Opened at first use; replaced only by testing::close_registry. The
// Store objects and the mutex are never destroyed, so registry calls made by other libraries'
// exit handlers after ours still find them.
struct Globals {
  Mutex open_mutex;
  std::atomic<Store*> store{nullptr};
  std::string directory GUARDED_BY(open_mutex);  // of the current store; set before publishing
};

Globals& globals() {
  static Globals* g = new Globals;
  return *g;
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return result->pw_dir;
  }
  return {};
}

// $XDG_DATA_HOME/quenlo, or ~/.local/share/quenlo; empty when neither can be found.
std::string store_directory() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') return std::string(data_home) + "/quenlo";
  std::string home = home_directory();
  if (home.empty()) return {};
  return home + "/.local/share/quenlo";
}

// Creates `dir` and its missing parents (new levels mode 0700) and makes `dir` itself 0700.
// False with *reason set when it cannot.
bool make_private_directory(const std::string& dir, std::string* reason) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string level = dir.substr(0, pos);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      *reason = "cannot create the directory " + level + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *reason = dir + " is not a directory";
    return false;
  }
  if ((info.st_mode & 07777) != 0700 && info.st_uid == ::getuid()) ::chmod(dir.c_str(), 0700);
  return true;
}

Store* current_store() {
  Globals& g = globals();
  Store* store = g.store.load(std::memory_order_acquire);
  if (store != nullptr) return store;
  MutexLock lock(g.open_mutex);
  store = g.store.load(std::memory_order_relaxed);
  if (store == nullptr) {
    store = new Store;
    std::string dir = store_directory();
    std::string reason;
    if (dir.empty()) {
      store->set_unopenable("", "no home directory (HOME and XDG_DATA_HOME are unset)");
    } else if (!make_private_directory(dir, &reason)) {
      store->set_unopenable(dir + "/registry.db", reason);
    } else {
      store->open(dir);
    }
    g.directory = dir;
    g.store.store(store, std::memory_order_release);
  }
  return store;
}

// Flushes, reports what cannot be saved, and closes the store at normal exit and when this
// library is unloaded. Registry calls that come later in the process's exit fail.
struct FlushAtExit {
  ~FlushAtExit() {
    if (Store* store = globals().store.load(); store != nullptr && store->is_open()) {
      store->shutdown();
    }
  }
} g_flush_at_exit;

}  // namespace

const char* to_string(RegStatus status) {
  switch (status) {
    case RegStatus::ok: return "ok";
    case RegStatus::not_found: return "not_found";
    case RegStatus::no_more_items: return "no_more_items";
    case RegStatus::more_data: return "more_data";
    case RegStatus::wrong_type: return "wrong_type";
    case RegStatus::key_deleted: return "key_deleted";
    case RegStatus::invalid_handle: return "invalid_handle";
    case RegStatus::bad_path: return "bad_path";
    case RegStatus::has_subkeys: return "has_subkeys";
    case RegStatus::failed: return "failed";
  }
  return "unknown";
}

RegStatus open_key(RegKey parent, std::string_view path, RegKey* out) {
  *out = RegKey::null;
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->open_key(parent, path, false, out, nullptr);
}

RegStatus create_key(RegKey parent, std::string_view path, RegKey* out, bool* created) {
  *out = RegKey::null;
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->open_key(parent, path, true, out, created);
}

void close_key(RegKey key) {
  Store* store = globals().store.load(std::memory_order_acquire);
  if (store != nullptr && store->is_open()) store->close_key(key);
}

RegStatus delete_key(RegKey parent, std::string_view path) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->delete_key(parent, path);
}

RegStatus set_string_value(RegKey key, std::string_view name, std::string_view text) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  // A string value ends at its first zero byte.
  std::size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  return store->set_value(key, name, RegType::string, 0, text);
}

RegStatus set_dword_value(RegKey key, std::string_view name, std::uint32_t value) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->set_value(key, name, RegType::dword, value, {});
}

namespace {

// The value `name` of `key` when it has `type`; wrong_type when it has the other.
RegStatus query_typed_value(RegKey key, std::string_view name, RegType type, PendingValue* out) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  const RegStatus status = store->query_value(key, name, out);
  if (status != RegStatus::ok) return status;
  return out->type == type ? RegStatus::ok : RegStatus::wrong_type;
}

}  // namespace

RegStatus query_string_value(RegKey key, std::string_view name, std::size_t max_bytes,
                             std::string* out) {
  PendingValue value;
  const RegStatus status = query_typed_value(key, name, RegType::string, &value);
  if (status != RegStatus::ok) return status;
  if (value.text.size() + 1 > max_bytes) return RegStatus::more_data;
  *out = std::move(value.text);
  return RegStatus::ok;
}

RegStatus query_dword_value(RegKey key, std::string_view name, std::uint32_t* out) {
  PendingValue value;
  const RegStatus status = query_typed_value(key, name, RegType::dword, &value);
  if (status != RegStatus::ok) return status;
  *out = value.dword;
  return RegStatus::ok;
}

RegStatus enum_key(RegKey key, std::uint32_t index, std::size_t max_bytes, std::string* out) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  std::string name;
  RegStatus status = store->enum_key(key, index, &name);
  if (status != RegStatus::ok) return status;
  if (name.size() + 1 > max_bytes) return RegStatus::more_data;
  *out = std::move(name);
  return RegStatus::ok;
}

RegStatus enum_value(RegKey key, std::uint32_t index, std::string* name, RegType* type) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->enum_value(key, index, name, type);
}

RegStatus query_subkey_strings(RegKey key, const std::vector<std::string>& value_names,
                               std::size_t max_bytes, std::vector<SubkeyStrings>* out) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->query_subkey_strings(key, value_names, max_bytes, out);
}

RegStatus query_matching_subkeys(RegKey key,
                                 const std::vector<std::pair<std::string, std::string>>& match,
                                 const std::vector<std::string>& value_names, std::size_t max_bytes,
                                 std::size_t name_bytes, std::vector<SubkeyStrings>* out) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->query_matching_subkeys(key, match, value_names, max_bytes, name_bytes, out);
}

RegStatus first_unused_subkey_number(RegKey key, std::string_view prefix, std::int32_t* out) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->first_unused_subkey_number(key, prefix, out);
}

RegStatus delete_value(RegKey key, std::string_view name) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->delete_value(key, name);
}

RegStatus set_pre_commit_hook(RegKey key, PreCommitHook hook) {
  Store* store = current_store();
  if (!store->is_open()) return RegStatus::failed;
  return store->set_pre_commit_hook(key, std::move(hook));
}

RegStatus flush_registry() {
  Store* store = globals().store.load(std::memory_order_acquire);
  if (store == nullptr) return RegStatus::ok;  // nothing was ever written
  if (!store->is_open()) return RegStatus::failed;
  return store->flush();
}

RegStatus checkpoint_registry() {
  Store* store = globals().store.load(std::memory_order_acquire);
  if (store == nullptr) return RegStatus::ok;
  if (!store->is_open()) return RegStatus::failed;
  return store->checkpoint();
}

std::string RegistryCondition::message() const {
  if (readable && writable) return {};
  std::string text = "the store " + (path.empty() ? std::string("of records") : path);
  text += readable ? " cannot be written" : " cannot be opened";
  if (!reason.empty()) text += ": " + reason;
  return text;
}

RegistryCondition registry_condition() { return current_store()->condition(); }

std::string registry_database_path() {
  std::string dir = store_directory();
  return dir.empty() ? std::string() : dir + "/registry.db";
}

void testing::close_registry() {
  Globals& g = globals();
  MutexLock lock(g.open_mutex);
  Store* store = g.store.exchange(nullptr);
  if (store == nullptr) return;
  if (store->is_open()) store->shutdown();
  delete store;
}

}  // namespace QUENLO_PLATFORM_API

// Private to the library, so outside the exported namespace.
namespace platform::registry_detail {

// The directory of the current store (opening it when needed); empty when it has none.
std::string current_store_directory() {
  Store* store = current_store();
  if (!store->is_open()) return {};
  Globals& g = globals();
  MutexLock lock(g.open_mutex);
  return g.directory;
}

}  // namespace platform::registry_detail
