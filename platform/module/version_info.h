// A module's version block: file and product version, the translation (language and code
// page) of its texts, and named texts such as "ProductName" or the self-registration marker
// "OLESelfRegister".
//
// Text form (see resource_text.h for tokens):
//   fileversion A.B.C.D
//   productversion A.B.C.D
//   translation LANGUAGE CODEPAGE
//   value NAME "text"
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

struct VersionInfo {
  std::array<std::uint16_t, 4> file_version{};
  std::array<std::uint16_t, 4> product_version{};
  std::uint16_t language = 0;
  std::uint16_t code_page = 0;
  std::map<std::string, std::string> values;
};

// Parses the text form. False with `error` set ("line N: ...") when it is malformed or lacks a
// version or translation line. Pure; any thread.
bool parse_version_info(std::string_view text, VersionInfo* out, std::string* error);

}  // namespace QUENLO_PLATFORM_API
