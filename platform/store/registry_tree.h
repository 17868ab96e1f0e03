// Small helpers over the registry for the class and type library registrations: keys with a
// default value (the value named ""), and deleting a whole tree of keys.
//
// Threads: as the registry; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/store/registry.h"
#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

// Longest registered string read back (paths, names).
inline constexpr std::size_t kMaxRegisteredString = 32 * 1024;

// Creates the key at `path` below `parent` when missing and sets its value `name` (the default
// value for "") to `text`.
RegStatus set_key_string(RegKey parent, std::string_view path, std::string_view name,
                         std::string_view text);

// Reads string value `name` of the existing key at `path` below `parent`.
RegStatus query_key_string(RegKey parent, std::string_view path, std::string_view name,
                           std::string* out);

// Deletes the key at `path` below `parent` with all its subkeys and values, deepest first.
// not_found when there is no such key; other failures as delete_key (keys already deleted stay
// deleted).
RegStatus delete_key_tree(RegKey parent, std::string_view path);

}  // namespace QUENLO_PLATFORM_API
