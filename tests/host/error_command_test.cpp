#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome run(const std::string& args) {
  const std::string cmd = std::string(QUENLO_BIN_DIR) + "/quenlo " + args + " 2>/dev/null";
  Outcome o{-1, {}};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  const int rc = ::pclose(p);
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return o;
}

TEST(ErrorCommand, PrintsTheMessageOfACode) {
  const struct {
    const char* args;
    const char* out;
  } cases[] = {
      {"error 0", "Success\n"},
      {"error 7", "Connection timed out\n"},
      {"error 8", "Error code that does not exist\n"},
      {"error -1", "Error code that does not exist\n"},
      {"error 99999999999", "Error code that does not exist\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 0) << c.args;
    EXPECT_EQ(o.out, c.out) << c.args;
  }
}

TEST(ErrorCommand, UsageErrorsExit64) {
  for (const char* args : {"", "error", "error x7", "error 1 2", "nosuchcommand"}) {
    EXPECT_EQ(run(args).status, 64) << args;
  }
}

}  // namespace
