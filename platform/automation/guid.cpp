#include "platform/automation/guid.h"

#include <cstdio>

namespace platform QUENLO_PLATFORM_API {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at `text[pos]`.
bool read_hex(std::string_view text, std::size_t pos, int digits, std::uint64_t* out) {
  std::uint64_t value = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = hex_value(text[pos + static_cast<std::size_t>(i)]);
    if (v < 0) return false;
    value = value << 4 | static_cast<std::uint64_t>(v);
  }
  *out = value;
  return true;
}

}  // namespace

std::string guid_to_string(const GUID& g) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool parse_guid(std::string_view text, GUID* out) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return false;
  }
  std::uint64_t d1 = 0, d2 = 0, d3 = 0, d4 = 0, d5 = 0;
  if (!read_hex(text, 0, 8, &d1) || !read_hex(text, 9, 4, &d2) || !read_hex(text, 14, 4, &d3) ||
      !read_hex(text, 19, 4, &d4) || !read_hex(text, 24, 12, &d5)) {
    return false;
  }
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(d1);
  g.Data2 = static_cast<std::uint16_t>(d2);
  g.Data3 = static_cast<std::uint16_t>(d3);
  g.Data4[0] = static_cast<std::uint8_t>(d4 >> 8);
  g.Data4[1] = static_cast<std::uint8_t>(d4);
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(d5 >> (40 - 8 * i));
  *out = g;
  return true;
}

}  // namespace QUENLO_PLATFORM_API
