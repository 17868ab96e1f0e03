#include "platform/module/version_info.h"

#include <vector>

#include "platform/module/resource_text.h"

namespace platform QUENLO_PLATFORM_API {

namespace {

bool parse_u16(std::string_view text, std::uint16_t* out) {
  std::int64_t value = 0;
  if (!parse_integer(text, &value) || value < 0 || value > 0xFFFF) return false;
  *out = static_cast<std::uint16_t>(value);
  return true;
}

bool parse_quad(const std::string& text, std::array<std::uint16_t, 4>* out) {
  std::array<std::uint16_t, 4> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.', start) : text.size();
    if (dot == std::string::npos) return false;
    if (!parse_u16(std::string_view(text).substr(start, dot - start), &parts[i])) return false;
    start = dot + 1;
  }
  *out = parts;
  return true;
}

}  // namespace

bool parse_version_info(std::string_view text, VersionInfo* out, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::vector<TextLine> lines;
  if (!tokenize_lines(text, &lines, error)) return false;
  VersionInfo info;
  bool have_file = false, have_product = false, have_translation = false;
  for (const TextLine& line : lines) {
    const std::vector<Token>& t = line.tokens;
    auto fail = [&](const char* what) {
      *error = "line " + std::to_string(line.number) + ": " + what;
      return false;
    };
    if (t[0].is_word("fileversion") || t[0].is_word("productversion")) {
      const bool file = t[0].text == "fileversion";
      if (t.size() != 2 || t[1].kind != Token::Kind::word ||
          !parse_quad(t[1].text, file ? &info.file_version : &info.product_version)) {
        return fail("expected: fileversion|productversion A.B.C.D");
      }
      (file ? have_file : have_product) = true;
    } else if (t[0].is_word("translation")) {
      if (t.size() != 3 || t[1].kind != Token::Kind::word || t[2].kind != Token::Kind::word ||
          !parse_u16(t[1].text, &info.language) || !parse_u16(t[2].text, &info.code_page)) {
        return fail("expected: translation LANGUAGE CODEPAGE");
      }
      have_translation = true;
    } else if (t[0].is_word("value")) {
      if (t.size() != 3 || t[1].kind != Token::Kind::word || t[2].kind != Token::Kind::string) {
        return fail("expected: value NAME \"text\"");
      }
      if (!info.values.emplace(t[1].text, t[2].text).second) return fail("value named twice");
    } else {
      return fail("unexpected keyword");
    }
  }
  if (!have_file || !have_product || !have_translation) {
    *error = "a version or translation line is missing";
    return false;
  }
  *out = std::move(info);
  return true;
}

}  // namespace QUENLO_PLATFORM_API
