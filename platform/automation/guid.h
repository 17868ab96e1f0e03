// GUIDs as registry text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
//
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "quenlo/automation.h"
#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

// The braced registry form of `guid`.
std::string guid_to_string(const GUID& guid);

// Reads a GUID in the braced form, or without braces; hexadecimal digits of either case. False
// (and `out` unchanged) for anything else.
bool parse_guid(std::string_view text, GUID* out);

}  // namespace QUENLO_PLATFORM_API
