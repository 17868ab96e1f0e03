// The module's own resources (embedded by Resources.S): its bitmaps, the property page's
// dialog, the string table, the version block and the type library.
//
// Threads: read-only data; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/module/module_resources.h"

// Bitmaps.
inline constexpr std::uint32_t IDB_QUENLO = 1;         // toolbox image, 16 x 16, 24 bits
inline constexpr std::uint32_t IDB_QUENLO_FACE = 202;  // the control's face, 93 x 93, 24 bits
// Dialogs.
inline constexpr std::uint32_t IDD_PROPPAGE_QUENLO = 200;
// Strings.
inline constexpr std::uint32_t IDS_QUENLO = 1;                // "Quenlo Control"
inline constexpr std::uint32_t IDS_QUENLO_PPG = 2;            // "Quenlo Property Page"
inline constexpr std::uint32_t IDS_VERB_PROPERTIES = 100;     // "&Properties..."
inline constexpr std::uint32_t IDS_QUENLO_PPG_CAPTION = 200;  // "General"
// The single string table, version block and type library.
inline constexpr std::uint32_t IDR_STRINGTABLE = 1;
inline constexpr std::uint32_t VS_VERSION_INFO = 1;
inline constexpr std::uint32_t IDR_TYPELIB = 1;

namespace resources {

// The whole resource directory of this module.
platform::ResourceBytes directory();

// Resource (`type`, `id`) of this module; empty when there is none.
platform::ResourceBytes find(std::string_view type, std::uint32_t id);

// String `id` of the string table; empty when there is none.
std::string load_string(std::uint32_t id);

// The absolute path of the file this module was loaded from (the program's own file when the
// code is linked into a program). Empty when it cannot be found.
const std::string& module_path();

}  // namespace resources
