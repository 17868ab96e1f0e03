// Automation strings and variants, allocated and freed by the platform so that every module
// and host of a process shares one allocator for them.
#pragma once

#include <string>
#include <string_view>

#include "quenlo/automation.h"
#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

// A new automation string holding `text` (UTF-8, may contain zero bytes). Null when out of
// memory. The caller owns it and frees it with free_bstr.
BSTR alloc_bstr(std::string_view text);
// Frees a string from alloc_bstr; null is ignored.
void free_bstr(BSTR text);
// The byte length of `text`; 0 for null.
std::uint32_t bstr_len(BSTR text);
// The text of `text` as a narrow string; empty for null.
std::string bstr_to_string(BSTR text);

// Sets `v` to VT_EMPTY without freeing anything.
void variant_init(VARIANT& v);
// Frees what `v` owns and sets it to VT_EMPTY.
void variant_clear(VARIANT& v);

VARIANT make_variant_i4(std::int32_t value);
VARIANT make_variant_i8(std::int64_t value);
VARIANT make_variant_bool(bool value);
// Takes a copy of `text`; the variant owns it.
VARIANT make_variant_bstr(std::string_view text);

// Converts to the wanted type as automation does for this subset (I4 <-> BOOL, I8 to I4 within
// range, a numeric string to I4). False when the value cannot be converted.
bool variant_to_i4(const VARIANT& v, std::int32_t& out);
bool variant_to_bool(const VARIANT& v, bool& out);
bool variant_to_string(const VARIANT& v, std::string& out);

}  // namespace QUENLO_PLATFORM_API
