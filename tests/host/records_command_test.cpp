// `quenlo records`: the store below HKEY_CURRENT_USER\Software\Kovo as registry export text.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "quenlo_command.h"
#include "support/registry_fixture.h"

namespace {

using platform::RegKey;
using platform::RegStatus;

// Creates `path` below HKEY_CURRENT_USER with string values `strings` and dword values `dwords`.
void make_key(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& strings = {},
              const std::vector<std::pair<std::string, std::uint32_t>>& dwords = {}) {
  RegKey key = RegKey::null;
  ASSERT_EQ(platform::create_key(RegKey::current_user, path, &key), RegStatus::ok) << path;
  for (const auto& [name, text] : strings) {
    ASSERT_EQ(platform::set_string_value(key, name, text), RegStatus::ok) << name;
  }
  for (const auto& [name, value] : dwords) {
    ASSERT_EQ(platform::set_dword_value(key, name, value), RegStatus::ok) << name;
  }
  platform::close_key(key);
}

support::CommandResult records(const support::ScopedRegistry& registry) {
  EXPECT_EQ(platform::flush_registry(), RegStatus::ok);
  return support::run_quenlo({"records"}, {registry.environment_entry()});
}

TEST(RecordsCommand, AnEmptyStoreIsTheHeaderAlone) {
  support::ScopedRegistry registry;
  const support::CommandResult r = records(registry);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "REGEDIT4\n\n");
  EXPECT_EQ(r.err, "");
}

TEST(RecordsCommand, EveryKeyWithItsValuesInEnumerationOrder) {
  support::ScopedRegistry registry;
  make_key("Software\\Kovo");
  make_key("Software\\Kovo\\Dir", {{"DownLoadDir", "c:\\KovoDown"}},
           {{"Number", 10}, {"Rename", 0}});
  make_key("Software\\Kovo\\DownLoad");
  make_key("Software\\Kovo\\DownLoad\\Down0",
           {{"FileName", "/tmp/a \"quoted\" name.bin"},
            {"URL", "http://127.0.0.1:8080/a.bin"},
            {"Percent", "42%"},
            {"Comment", ""}},
           {{"Image", 0xdeadbeef}});
  make_key("Software\\Kovo\\DownLoad\\Down1", {{"URL", "http://h/b"}});
  // Beside the store: not part of the export.
  make_key("Software\\Other", {{"x", "y"}});
  make_key("Software\\KovoX", {{"x", "y"}});

  const support::CommandResult r = records(registry);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "REGEDIT4\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Kovo]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Kovo\\Dir]\n"
            "\"DownLoadDir\"=\"c:\\\\KovoDown\"\n"
            "\"Number\"=dword:0000000a\n"
            "\"Rename\"=dword:00000000\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Kovo\\DownLoad]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Kovo\\DownLoad\\Down0]\n"
            "\"Comment\"=\"\"\n"
            "\"FileName\"=\"/tmp/a \\\"quoted\\\" name.bin\"\n"
            "\"Image\"=dword:deadbeef\n"
            "\"Percent\"=\"42%\"\n"
            "\"URL\"=\"http://127.0.0.1:8080/a.bin\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Kovo\\DownLoad\\Down1]\n"
            "\"URL\"=\"http://h/b\"\n"
            "\n");
}

TEST(RecordsCommand, TextThatWouldBreakTheLinesIsGivenAsBytes) {
  // A URL is stored as the host passed it; a line break in it must not forge a key of its own.
  support::ScopedRegistry registry;
  make_key("Software\\Kovo\\DownLoad\\Down0", {{"URL", "http://h/a\n[HKEY_X]\t"}});
  const support::CommandResult r = records(registry);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"URL\"=hex(1):68,74,74,70,3a,2f,2f,68,2f,61,0a,5b,48,4b,45,59,5f,58,5d,"
                       "09,00\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\n[HKEY_X]"), std::string::npos);
}

}  // namespace
