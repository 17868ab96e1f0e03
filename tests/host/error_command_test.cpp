#include <gtest/gtest.h>

#include <string>

#include "quenlo_command.h"
#include "support/temp_dir.h"

namespace {

// The command creates the control, which registers itself on first use: in a store of the
// test's own.
class ErrorCommand : public ::testing::Test {
 protected:
  support::CommandResult run(const std::vector<std::string>& args) {
    return support::run_quenlo(args, {"XDG_DATA_HOME=" + data_.path()});
  }
  support::TempDir data_;
};

TEST_F(ErrorCommand, PrintsTheMessageOfACode) {
  const struct {
    const char* code;
    const char* out;
  } cases[] = {
      {"0", "Success\n"},
      {"3", "Force Quit\n"},
      {"7", "Connection timed out\n"},
      {"8", "Error code that does not exist\n"},
      {"10", "A download setting cannot be used\n"},
      {"-1", "Error code that does not exist\n"},
      {"99999999999", "Error code that does not exist\n"},
  };
  for (const auto& c : cases) {
    const support::CommandResult r = run({"error", c.code});
    EXPECT_EQ(r.status, 0) << c.code << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.code;
  }
}

TEST_F(ErrorCommand, UsageErrorsExit64WithOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"error"},
      {"error", "x7"},
      {"error", "1", "2"},
      {"nosuchcommand"},
      {"get", "http://h/f"},
      {"get", "--proxy", "nocolon", "http://h/f", "d"},
      {"get", "--checksum", "sha256=0123", "http://h/f", "d"},
      {"face"}};
  for (const auto& args : cases) {
    const support::CommandResult r = run(args);
    const std::string name = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(r.status, 64) << name;
    EXPECT_EQ(r.out, "") << name;
    // Must come before the next check: for an empty text size() - 1 wraps round to npos, which is
    // also what find returns, and the comparison would pass.
    ASSERT_FALSE(r.err.empty()) << name;
    // The first newline has to be the last character, which means exactly one complete line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("quenlo", 0), 0u) << r.err;
  }
}

TEST_F(ErrorCommand, HelpGoesToStandardOutput) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"get", "--help"},
                                               {"face", "-h"},
                                               {"help", "records"}}) {
    const support::CommandResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out.rfind("usage: quenlo", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
