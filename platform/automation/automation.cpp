#include "platform/automation/automation.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform QUENLO_PLATFORM_API {

namespace {
constexpr std::size_t kPrefix = sizeof(std::uint32_t);
}

BSTR alloc_bstr(std::string_view text) {
  if (text.size() > 0x7FFFFFF0u) return nullptr;
  auto* block = static_cast<char*>(std::malloc(kPrefix + text.size() + 1));
  if (block == nullptr) return nullptr;
  const auto len = static_cast<std::uint32_t>(text.size());
  std::memcpy(block, &len, kPrefix);
  if (!text.empty()) std::memcpy(block + kPrefix, text.data(), text.size());
  block[kPrefix + text.size()] = '\0';
  return block + kPrefix;
}

void free_bstr(BSTR text) {
  if (text != nullptr) std::free(text - kPrefix);
}

std::uint32_t bstr_len(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t len = 0;
  std::memcpy(&len, text - kPrefix, kPrefix);
  return len;
}

std::string bstr_to_string(BSTR text) {
  if (text == nullptr) return {};
  return std::string(text, bstr_len(text));
}

void variant_init(VARIANT& v) {
  v.vt = VT_EMPTY;
  v.llVal = 0;
}

void variant_clear(VARIANT& v) {
  if (v.vt == VT_BSTR) free_bstr(v.bstrVal);
  variant_init(v);
}

VARIANT make_variant_i4(std::int32_t value) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT make_variant_i8(std::int64_t value) {
  VARIANT v;
  v.vt = VT_I8;
  v.llVal = value;
  return v;
}

VARIANT make_variant_bool(bool value) {
  VARIANT v;
  variant_init(v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

VARIANT make_variant_bstr(std::string_view text) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = alloc_bstr(text);
  return v;
}

bool variant_to_i4(const VARIANT& v, std::int32_t& out) {
  switch (v.vt) {
    case VT_I4: out = v.lVal; return true;
    case VT_I8:
      if (v.llVal < INT32_MIN || v.llVal > INT32_MAX) return false;
      out = static_cast<std::int32_t>(v.llVal);
      return true;
    case VT_BOOL: out = v.boolVal != 0 ? -1 : 0; return true;
    case VT_BSTR: {
      const char* begin = v.bstrVal == nullptr ? "" : v.bstrVal;
      const char* end = begin + bstr_len(v.bstrVal);
      std::int32_t value = 0;
      auto [ptr, ec] = std::from_chars(begin, end, value);
      if (ec != std::errc() || ptr != end || begin == end) return false;
      out = value;
      return true;
    }
    default: return false;
  }
}

bool variant_to_bool(const VARIANT& v, bool& out) {
  std::int32_t value = 0;
  if (!variant_to_i4(v, value)) return false;
  out = value != 0;
  return true;
}

bool variant_to_string(const VARIANT& v, std::string& out) {
  switch (v.vt) {
    case VT_BSTR: out = bstr_to_string(v.bstrVal); return true;
    case VT_I4: out = std::to_string(v.lVal); return true;
    case VT_I8: out = std::to_string(v.llVal); return true;
    case VT_BOOL: out = v.boolVal != 0 ? "True" : "False"; return true;
    default: return false;
  }
}

}  // namespace QUENLO_PLATFORM_API
