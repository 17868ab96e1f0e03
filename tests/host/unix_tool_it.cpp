// `quenlo` as a shell sees it: results on standard output, progress and messages on standard
// error, exit statuses that say what happened, whatever becomes of standard output.
#include <gtest/gtest.h>

#include "quenlo_command.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using Output = support::QuenloProcess::Output;

// Each test gets a fresh store directory, handed to the child through XDG_DATA_HOME, so records of
// one test cannot affect another or touch the user's own.
class UnixTool : public ::testing::Test {
 protected:
  std::vector<std::string> env() const { return {"XDG_DATA_HOME=" + store_.path()}; }

  support::TempDir store_;
  support::TempDir out_;
};

// The file is the result of `get`, so losing standard output must not turn a finished download
// into a failure. SIGPIPE has its default action in the child; a run killed by it would show here
// as 141 (128 + 13) instead of 0.
TEST_F(UnixTool, GetKeepsAFinishedDownloadWhenStandardOutputFails) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  // 102403 bytes: the odd 3 keep the length off any round block size.
  const std::string data = support::pattern_bytes(100 * 1024 + 3);
  server.route("/file.bin", support::Reply::ok(data));
  for (const Output out : {Output::closed_pipe, Output::dev_full}) {
    SCOPED_TRACE(out == Output::closed_pipe ? "closed pipe" : "/dev/full");
    const std::string dest = out_.file(out == Output::closed_pipe ? "pipe.bin" : "full.bin");
    const support::CommandResult r =
        support::run_quenlo({"get", server.url("/file.bin"), dest}, env(), 60000, out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Compared inside EXPECT_TRUE, so a mismatch does not print both 100 KiB strings.
    EXPECT_TRUE(support::read_file(dest) == data);
  }
}

// No route is set for this path, so the download fails. The status must be the download's own code
// 1, not 74 for the output or 141 for the signal.
TEST_F(UnixTool, GetFailureKeepsItsCodeWhenStandardOutputFails) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const support::CommandResult r = support::run_quenlo(
      {"get", server.url("/missing"), out_.file("x")}, env(), 60000, Output::closed_pipe);
  EXPECT_EQ(r.status, 1) << r.err;
}

TEST_F(UnixTool, CommandsWhoseOutputIsTheResultExit74WhenItCannotBeWritten) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/file.bin", support::Reply::ok("some bytes"));
  // Only `resolve` needs the server; the others print something without it. The "-" sends the
  // image of `face` to standard output.
  const std::vector<std::vector<std::string>> cases = {
      {"records"},    {"resolve", server.url("/file.bin")},
      {"error", "3"}, {"face", "-"},
      {"--version"},  {"--help"}};
  for (const auto& args : cases) {
    const support::CommandResult r = support::run_quenlo(args, env(), 60000, Output::dev_full);
    EXPECT_EQ(r.status, 74) << args[0] << ": " << r.err;
    // The message must carry the system's text for ENOSPC, the error that each write to /dev/full
    // gives.
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << args[0] << ": " << r.err;
  }
}

TEST_F(UnixTool, FaceToStandardOutputIsTheSameImageAsToAFile) {
  const support::CommandResult to_stdout =
      support::run_quenlo({"face", "--size", "30x20", "-"}, env());
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  const support::CommandResult to_file =
      support::run_quenlo({"face", "--size", "30x20", out_.file("f.bmp")}, env());
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  // "BM" is the signature that opens a BMP file. Checking it guards against two equal but wrong
  // outputs, such as both being empty.
  EXPECT_EQ(to_stdout.out.substr(0, 2), "BM");
  EXPECT_TRUE(to_stdout.out == support::read_file(out_.file("f.bmp")));
}

TEST_F(UnixTool, VersionNamesTheVersionBlockAndTheRevision) {
  const support::CommandResult r = support::run_quenlo({"--version"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string prefix = "quenlo 2.3.0.0 (revision ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  // Keeps the unsigned lengths below from wrapping round. The prefix has 25 characters, so a
  // seven-digit revision gives 34 in all, and 34 - 25 - 2 leaves the 7 digits.
  ASSERT_GE(r.out.size(), prefix.size() + 2) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 2), ")\n") << r.out;
  // A git revision (at least seven hex digits), or "unknown" outside a checkout.
  const std::string revision = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 2);
  EXPECT_TRUE(
      revision == "unknown" ||
      (revision.size() >= 7 && revision.find_first_not_of("0123456789abcdef") == std::string::npos))
      << revision;
}

TEST_F(UnixTool, HelpStatesEveryExitStatusAndThatDestIsOverwritten) {
  const support::CommandResult r = support::run_quenlo({"get", "--help"}, env());
  ASSERT_EQ(r.status, 0);
  for (const char* status : {"0 ", "1 to 7", "9 ", "64 ", "70 ", "74 "}) {
    EXPECT_NE(r.out.find(status), std::string::npos) << status << " in:\n" << r.out;
  }
  // The stem matches "overwrite", "overwritten" and "overwriting", so the help text can be
  // reworded without breaking the test.
  EXPECT_NE(r.out.find("overwrit"), std::string::npos) << r.out;
}

}  // namespace
