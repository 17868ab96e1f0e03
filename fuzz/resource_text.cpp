// The text resources a module carries, read back from a module file that anyone may have
// registered: the line tokens, integers, string tables, version blocks, type libraries and
// GUIDs.
#include "platform/module/resource_text.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/automation/guid.h"
#include "platform/automation/typelib.h"
#include "platform/module/version_info.h"

namespace {

using platform::Token;

// Lines written again from their tokens, each at its own line number, read back the same.
void CheckTokens(std::string_view text) {
  std::vector<platform::TextLine> lines;
  std::string error;
  if (!platform::tokenize_lines(text, &lines, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  std::string written;
  int number = 1;
  for (const platform::TextLine& line : lines) {
    FUZZ_CHECK(line.number >= number && !line.tokens.empty());
    for (; number < line.number; ++number) written += "# blank\n";
    for (const Token& token : line.tokens) {
      FUZZ_CHECK(!token.text.empty() || token.kind == Token::Kind::string);
      written += token.kind == Token::Kind::string ? fuzz::quote(token.text) : token.text;
      written += ' ';
    }
    written += '\n';
    ++number;
  }
  std::vector<platform::TextLine> again;
  FUZZ_CHECK(platform::tokenize_lines(written, &again, &error));
  FUZZ_CHECK(again.size() == lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(again[i].number == lines[i].number);
    FUZZ_CHECK(again[i].tokens.size() == lines[i].tokens.size());
    for (std::size_t k = 0; k < lines[i].tokens.size(); ++k) {
      FUZZ_CHECK(again[i].tokens[k].kind == lines[i].tokens[k].kind);
      FUZZ_CHECK(again[i].tokens[k].text == lines[i].tokens[k].text);
    }
  }
}

void CheckInteger(std::string_view text) {
  std::int64_t value = 42;
  if (!platform::parse_integer(text, &value)) {
    FUZZ_CHECK(value == 42);
    return;
  }
  std::int64_t again = 0;
  FUZZ_CHECK(platform::parse_integer(std::to_string(value), &again) && again == value);
}

void CheckStringTable(std::string_view text) {
  std::map<std::uint32_t, std::string> table;
  std::string error;
  if (!platform::parse_string_table(text, &table, &error)) return;
  std::string written;
  for (const auto& [id, string] : table) {
    FUZZ_CHECK(id <= 0xFFFF);
    written += std::to_string(id) + " " + fuzz::quote(string) + "\n";
  }
  std::map<std::uint32_t, std::string> again;
  FUZZ_CHECK(platform::parse_string_table(written, &again, &error) && again == table);
}

void CheckVersion(std::string_view text) {
  platform::VersionInfo info;
  std::string error;
  if (!platform::parse_version_info(text, &info, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  auto quad = [](const std::array<std::uint16_t, 4>& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
  };
  std::string written = "fileversion " + quad(info.file_version) + "\nproductversion " +
                        quad(info.product_version) + "\ntranslation " +
                        std::to_string(info.language) + " " + std::to_string(info.code_page) + "\n";
  for (const auto& [name, value] : info.values)
    written += "value " + name + " " + fuzz::quote(value) + "\n";
  platform::VersionInfo again;
  FUZZ_CHECK(platform::parse_version_info(written, &again, &error));
  FUZZ_CHECK(again.file_version == info.file_version);
  FUZZ_CHECK(again.product_version == info.product_version);
  FUZZ_CHECK(again.language == info.language && again.code_page == info.code_page);
  FUZZ_CHECK(again.values == info.values);
}

void CheckTypeLib(std::string_view text) {
  std::string error;
  const std::shared_ptr<const platform::TypeLib> lib = platform::parse_type_lib(text, &error);
  if (!lib) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  for (const platform::InterfaceDesc& iface : lib->interfaces) {
    FUZZ_CHECK(lib->find_interface(iface.name) != nullptr);
    for (const platform::MemberDesc& member : iface.members) {
      FUZZ_CHECK(iface.find_member(member.id) != nullptr);
      FUZZ_CHECK(iface.find_member(member.name) != nullptr);
      for (const platform::ParamDesc& param : member.params) {
        FUZZ_CHECK(member.find_param(param.name) >= 0);
      }
    }
  }
  for (const platform::CoclassDesc& coclass : lib->coclasses) {
    if (!coclass.default_interface.empty()) {
      FUZZ_CHECK(lib->find_interface(coclass.default_interface) != nullptr);
    }
    if (!coclass.default_source.empty()) {
      FUZZ_CHECK(lib->find_interface(coclass.default_source) != nullptr);
    }
  }
}

void CheckGuid(std::string_view text) {
  GUID guid{};
  if (!platform::parse_guid(text, &guid)) return;
  const std::string written = platform::guid_to_string(guid);
  FUZZ_CHECK(written.size() == 38);
  GUID again{};
  FUZZ_CHECK(platform::parse_guid(written, &again) && again == guid);
  FUZZ_CHECK(platform::parse_guid(std::string_view(written).substr(1, 36), &again) &&
             again == guid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckTokens(text);
  CheckInteger(text);
  CheckStringTable(text);
  CheckVersion(text);
  CheckTypeLib(text);
  CheckGuid(text);
  return 0;
}
