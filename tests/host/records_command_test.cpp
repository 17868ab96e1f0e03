// `quenlo records`: the store below HKEY_CURRENT_USER\Software\Kovo as registry export text.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/store/registry.h"
#include "quenlo_command.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using platform::RegKey;
using platform::RegStatus;

// Creates `path` below HKEY_CURRENT_USER with string values `strings` and dword values `dwords`.
void make_key(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& strings = {},
              const std::vector<std::pair<std::string, std::uint32_t>>& dwords = {}) {
  // An ASSERT here returns from this helper alone: the test is marked failed, but its body carries
  // on with the key missing or half filled.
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

// Runs the command on the test's own store. The keys were made through this process's registry
// calls and the child is a separate process, so the flush has to come before the start; the
// environment entry points the child at the same store.
support::CommandResult records(const support::ScopedRegistry& registry) {
  EXPECT_EQ(platform::flush_registry(), RegStatus::ok);
  return support::run_quenlo({"records"}, {registry.environment_entry()});
}

// A store without keys still succeeds: the header line and one blank line come out, and standard
// error stays empty.
TEST(RecordsCommand, AnEmptyStoreIsTheHeaderAlone) {
  support::ScopedRegistry registry;
  const support::CommandResult r = records(registry);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "REGEDIT4\n\n");
  EXPECT_EQ(r.err, "");
}

// Compares the whole export, so order, blank lines and escaping all count. Down0's values are set
// as FileName, URL, Percent, Comment, Image but are expected by name, Comment first, with the
// dword Image sorted among the strings.
TEST(RecordsCommand, EveryKeyWithItsValuesInEnumerationOrder) {
  support::ScopedRegistry registry;
  make_key("Software\\Kovo");
  // Shows both value forms: the single backslash in the directory is doubled in the export, and
  // the number 10 becomes dword:0000000a, eight lower-case hex digits.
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
  // The name starts with the store's own name, so a plain prefix match on "Software\Kovo" would
  // wrongly take it in.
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
  // The text after the line feed looks like a key header. Written as a quoted string it would
  // start a line of its own in the export.
  make_key("Software\\Kovo\\DownLoad\\Down0", {{"URL", "http://h/a\n[HKEY_X]\t"}});
  const support::CommandResult r = records(registry);
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole value switches to bytes, not just the odd characters: the line feed appears as 0a,
  // the tab as 09, and a closing 00 ends the string.
  EXPECT_NE(r.out.find("\"URL\"=hex(1):68,74,74,70,3a,2f,2f,68,2f,61,0a,5b,48,4b,45,59,5f,58,5d,"
                       "09,00\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\n[HKEY_X]"), std::string::npos);
}

// Records of a store the user has used for a while: finished with a file, stopped half way,
// failed before a byte, and one whose file was deleted since.
class RecordsMaintenance : public ::testing::Test {
 protected:
  // Down0 and Down3 share one destination, which lets a test see that both go together. The file
  // of Down1 is never written, and Down2 has its file but no fetched bytes.
  void SetUp() override {
    ASSERT_TRUE(support::write_file(kept_, "bytes"));
    ASSERT_TRUE(support::write_file(other_, "bytes"));
    record("Down0", kept_, "http://h/kept", true);
    record("Down1", files_.file("deleted.iso"), "http://h/deleted", true);
    record("Down2", other_, "http://h/never", false);
    record("Down3", kept_, "http://h/kept-again", true);
  }
  // BreakLength0 is what marks a record as having bytes: 400 of 1000, matching the 40%. Percent is
  // written either way, so Down2 claims 40% too and pruning has to judge by more than that value.
  void record(const std::string& key, const std::string& dest, const std::string& url,
              bool has_bytes) {
    std::vector<std::pair<std::string, std::string>> values = {
        {"FileName", dest}, {"URL", url}, {"Percent", "40%"}, {"FileLength", "1000"}};
    if (has_bytes) values.push_back({"BreakLength0", "400"});
    make_key("Software\\Kovo\\DownLoad\\" + key, values);
  }
  // Flushes before each start, as records() does, so the child sees what the fixture wrote. The
  // child's removals are read back through another run of the command, not through this process's
  // registry.
  support::CommandResult run(const std::vector<std::string>& args) {
    EXPECT_EQ(platform::flush_registry(), RegStatus::ok);
    return support::run_quenlo(args, {registry_.environment_entry()});
  }
  // The record keys in the store, as `quenlo records` lists them: "Down0 Down2 ".
  std::string keys() {
    // Ends in a backslash, so the DownLoad key's own header does not match and only the keys below
    // it are listed.
    const std::string prefix = "[HKEY_CURRENT_USER\\Software\\Kovo\\DownLoad\\";
    std::istringstream lines(run({"records"}).out);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
      // Only lines that begin with the prefix count. The length leaves out the closing bracket: a
      // header ending in "DownLoad\Down0]" adds "Down0 ", with a space after each name.
      if (line.rfind(prefix, 0) == 0)
        found += line.substr(prefix.size(), line.size() - prefix.size() - 1) + " ";
    }
    return found;
  }

  support::ScopedRegistry registry_;
  support::TempDir files_;
  // Initialised from files_, so it must stay declared after it: members are built in declaration
  // order.
  const std::string kept_ = files_.file("kept.iso");
  const std::string other_ = files_.file("other.iso");
};

// Matches by destination, not by URL: Down0 and Down3 have different URLs but the same file, and
// each gets its own line, in key order.
TEST_F(RecordsMaintenance, ForgetRemovesEveryRecordOfOneDestinationAndSaysWhich) {
  const support::CommandResult r = run({"records", "--forget", kept_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed Down0: " + kept_ + " (http://h/kept): forgotten\n" +
                       "removed Down3: " + kept_ + " (http://h/kept-again): forgotten\n");
  EXPECT_EQ(keys(), "Down1 Down2 ");
  // A destination without records: nothing to say.
  const support::CommandResult none = run({"records", "--forget=" + kept_});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
}

TEST_F(RecordsMaintenance, ForgetTakesARelativeDestinationAsGetDoes) {
  support::QuenloProcess p;
  // The command runs in this process's directory; name the file relative to it.
  const std::string cwd = std::filesystem::current_path().string();
  // The records hold the path as kept_ gives it, so the command has to resolve this argument
  // against its working directory before comparing. The child inherits that directory from the
  // test.
  const std::string relative = std::filesystem::relative(kept_, cwd).string();
  // This test starts the process itself instead of going through run(), so it has to flush on its
  // own.
  EXPECT_EQ(platform::flush_registry(), RegStatus::ok);
  ASSERT_TRUE(p.start({"records", "--forget", relative}, {registry_.environment_entry()}));
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(keys(), "Down1 Down2 ");
}

// Down1 goes because its file is missing, Down2 because nothing was fetched even though its file
// exists. Down0 and Down3 have both a file and bytes, and stay.
TEST_F(RecordsMaintenance, PruneRemovesWhatCanNeverResume) {
  const support::CommandResult r = run({"records", "--prune"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed Down1: " + files_.file("deleted.iso") +
                       " (http://h/deleted): destination missing\n" + "removed Down2: " + other_ +
                       " (http://h/never): nothing fetched\n");
  EXPECT_EQ(keys(), "Down0 Down3 ");
}

// Covers a missing destination, two actions at once, a stray argument after --prune and an empty
// destination. Each must exit with 64.
TEST_F(RecordsMaintenance, UsageErrors) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"records", "--forget"},
                                               {"records", "--forget", "a", "--prune"},
                                               {"records", "--prune", "x"},
                                               {"records", "--forget="}}) {
    const support::CommandResult r = run(args);
    EXPECT_EQ(r.status, 64) << args.back() << ": " << r.err;
  }
  // All four records are still there, so a refused command line removed nothing, not even the one
  // where --prune stood beside --forget.
  EXPECT_EQ(keys(), "Down0 Down1 Down2 Down3 ");
}

}  // namespace
