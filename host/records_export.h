// The download records as registry export text ("REGEDIT4"), for `quenlo records`.
//
// Threads: any thread; reads the per-user registry only and changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "platform/store/registry.h"

namespace host {

// One string value as export text: "text" with backslashes and quotes escaped by a backslash.
// Text holding a control character (a line break, say) cannot stand between quotes without
// breaking the line structure, so it is given as hex(1): its bytes and a terminating 00.
std::string export_string_data(std::string_view text);

// The quoted value name with backslashes and quotes escaped.
std::string export_value_name(std::string_view name);

// Appends to `out` the key at `path` below `root` and all its subkeys, depth first in the store's
// enumeration order: for each key "[<root_name>\<path>]", its values one a line ("Name"="text" or
// "Name"=dword:0000000a), and a blank line. A missing key appends nothing and is ok.
// Returns ok, or the first failure of the store (what was read before it is kept in `out`).
platform::RegStatus export_tree(platform::RegKey root, std::string_view root_name,
                                std::string_view path, std::string& out);

// The whole export of HKEY_CURRENT_USER\Software\Kovo: "REGEDIT4", a blank line, then the keys.
platform::RegStatus export_records(std::string& out);

}  // namespace host
