// The contents of a registry subtree as sorted text lines, so a test can compare a whole tree
// before and after an operation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/store/registry.h"

namespace support {

// One line per key ("Key\Path") and per value ("Key\Path|name=text" or "Key\Path|name=#123"),
// sorted, for the key at `path` below `root` and everything under it ("" for the whole root).
// Empty when the key does not exist.
std::vector<std::string> dump_registry(platform::RegKey root, std::string_view path = {});

// The string value `name` ("" for the default) of the key at `path` below `root`, or
// "<missing>" when the key or value does not exist.
std::string registry_string(platform::RegKey root, std::string_view path,
                            std::string_view name = {});

// True when the key at `path` below `root` exists.
bool registry_has_key(platform::RegKey root, std::string_view path);

}  // namespace support
