#include "platform/store/registry_tree.h"

#include <vector>

namespace platform QUENLO_PLATFORM_API {

namespace {

// Closes a key handle when it goes.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() { close_key(key_); }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  RegKey* out() { return &key_; }
  RegKey get() const { return key_; }

 private:
  RegKey key_ = RegKey::null;
};

// The longest key name a registry level may have, with its terminating zero.
constexpr std::size_t kMaxKeyName = 256;

}  // namespace

RegStatus set_key_string(RegKey parent, std::string_view path, std::string_view name,
                         std::string_view text) {
  KeyHolder key;
  RegStatus status = create_key(parent, path, key.out());
  if (status != RegStatus::ok) return status;
  return set_string_value(key.get(), name, text);
}

RegStatus query_key_string(RegKey parent, std::string_view path, std::string_view name,
                           std::string* out) {
  KeyHolder key;
  RegStatus status = open_key(parent, path, key.out());
  if (status != RegStatus::ok) return status;
  return query_string_value(key.get(), name, kMaxRegisteredString, out);
}

RegStatus delete_key_tree(RegKey parent, std::string_view path) {
  std::vector<std::string> children;
  {
    KeyHolder key;
    RegStatus status = open_key(parent, path, key.out());
    if (status != RegStatus::ok) return status;
    for (std::uint32_t index = 0;; ++index) {
      std::string name;
      status = enum_key(key.get(), index, kMaxKeyName, &name);
      if (status == RegStatus::no_more_items) break;
      if (status != RegStatus::ok) return status;
      children.push_back(std::move(name));
    }
  }
  for (const std::string& child : children) {
    std::string child_path(path);
    if (!child_path.empty()) child_path += '\\';
    child_path += child;
    const RegStatus status = delete_key_tree(parent, child_path);
    if (status != RegStatus::ok && status != RegStatus::not_found) return status;
  }
  return delete_key(parent, path);
}

}  // namespace QUENLO_PLATFORM_API
