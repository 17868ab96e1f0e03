#include "support/registry_dump.h"

#include <algorithm>

namespace support {

namespace {

void dump_key(platform::RegKey root, const std::string& path, std::vector<std::string>* out) {
  platform::RegKey key = platform::RegKey::null;
  if (platform::open_key(root, path, &key) != platform::RegStatus::ok) return;
  out->push_back(path);
  for (std::uint32_t i = 0;; ++i) {
    std::string name;
    platform::RegType type{};
    if (platform::enum_value(key, i, &name, &type) != platform::RegStatus::ok) break;
    std::string text;
    std::uint32_t number = 0;
    if (type == platform::RegType::string &&
        platform::query_string_value(key, name, 1 << 20, &text) == platform::RegStatus::ok) {
      out->push_back(path + "|" + name + "=" + text);
    } else if (platform::query_dword_value(key, name, &number) == platform::RegStatus::ok) {
      out->push_back(path + "|" + name + "=#" + std::to_string(number));
    }
  }
  std::vector<std::string> children;
  for (std::uint32_t i = 0;; ++i) {
    std::string name;
    if (platform::enum_key(key, i, 1024, &name) != platform::RegStatus::ok) break;
    children.push_back(path.empty() ? name : path + "\\" + name);
  }
  platform::close_key(key);
  for (const std::string& child : children) dump_key(root, child, out);
}

}  // namespace

std::vector<std::string> dump_registry(platform::RegKey root, std::string_view path) {
  std::vector<std::string> lines;
  dump_key(root, std::string(path), &lines);
  if (path.empty() && !lines.empty()) lines.erase(lines.begin());  // the root itself
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string registry_string(platform::RegKey root, std::string_view path, std::string_view name) {
  platform::RegKey key = platform::RegKey::null;
  if (platform::open_key(root, path, &key) != platform::RegStatus::ok) return "<missing>";
  std::string text;
  const platform::RegStatus status = platform::query_string_value(key, name, 1 << 20, &text);
  platform::close_key(key);
  return status == platform::RegStatus::ok ? text : "<missing>";
}

bool registry_has_key(platform::RegKey root, std::string_view path) {
  platform::RegKey key = platform::RegKey::null;
  if (platform::open_key(root, path, &key) != platform::RegStatus::ok) return false;
  platform::close_key(key);
  return true;
}

}  // namespace support
