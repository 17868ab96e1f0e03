// The resources a module carries: bitmaps, dialogs, strings, its version block and its type
// library, found by type and numeric id.
//
// A module embeds one resource directory in an ELF section of its own (kResourceSection), so
// the resources can be read both from the module's memory (by the module itself) and from its
// file (by whoever loads a registered type library from a module path).
//
// Directory layout, little-endian:
//   "QRSC"  u32 format (1)  u32 count
//   count entries of 24 bytes: char type[12] (zero-padded), u32 id, u32 offset, u32 size
//   the data; offsets count from the start of the directory.
//
// Threads: every function is pure or reads only its arguments and files; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

inline constexpr const char* kResourceSection = ".quenlo_rsrc";

// Resource type names.
inline constexpr std::string_view kResBitmap = "BITMAP";
inline constexpr std::string_view kResDialog = "DIALOG";
inline constexpr std::string_view kResStringTable = "STRINGTABLE";
inline constexpr std::string_view kResVersion = "VERSION";
inline constexpr std::string_view kResTypeLib = "TYPELIB";

using ResourceBytes = std::span<const std::uint8_t>;

// The bytes of resource (`type`, `id`) inside `directory`, or an empty span when the directory
// is malformed or holds no such resource. The span points into `directory`.
ResourceBytes find_resource(ResourceBytes directory, std::string_view type, std::uint32_t id);

// True when `directory` is a well-formed resource directory (every entry inside its bounds).
bool is_resource_directory(ResourceBytes directory);

// Reads the resource directory of the module file at `path` into `out`. False (and `out`
// emptied) when the file cannot be read, is not a 64-bit ELF file, has no resource section, or
// its directory is malformed.
bool read_module_resources(const std::string& path, std::vector<std::uint8_t>* out);

// The text of a resource as a string view (resources of text formats).
inline std::string_view as_text(ResourceBytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace QUENLO_PLATFORM_API
