// `quenlo get` and `quenlo resolve` as a user runs them: the built command as a child process
// with a store of its own, against a real nginx, through real tinyproxy and squid, stopped by
// a signal or killed outright and run again.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "quenlo_command.h"
#include "support/command_fixture.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/nginx.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace {

using namespace std::chrono_literals;

constexpr const char kConnectFails[] =
    "quenlo: Connection fails, please check the URL or proxy settings";
constexpr const char kForceQuit[] = "quenlo: Force Quit: run the same command again to resume\n";

class GetCommand : public support::CommandTest {
 protected:
  support::CommandResult get(const std::vector<std::string>& args) {
    std::vector<std::string> all{"get"};
    all.insert(all.end(), args.begin(), args.end());
    return support::run_quenlo(all, env());
  }

  // True once the store holds a record of `dest` whose first range has bytes in the file, as
  // `quenlo records` shows it: blocks reach the file in gathered writes, so a run stopped before
  // its first write has nothing to resume from.
  bool wrote_into(const std::string& dest) {
    const support::CommandResult r = support::run_quenlo({"records"}, env());
    if (r.out.find(dest) == std::string::npos) return false;
    const std::string field = "\"BreakLength0\"=\"";
    const std::size_t at = r.out.find(field);
    return at != std::string::npos && r.out.compare(at + field.size(), 2, "0\"") != 0;
  }

  // The record keys ("Down0", ...) the store holds now, as `quenlo records` shows them.
  std::vector<std::string> record_keys() {
    const support::CommandResult r = support::run_quenlo({"records"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> keys;
    const std::string prefix = "[HKEY_CURRENT_USER\\Software\\Kovo\\DownLoad\\";
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0)
        keys.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
    return keys;
  }
};

// Body bytes nginx sent for ranged requests in the access log lines after the first `skip`.
std::int64_t ranged_bytes_sent(const std::string& log, std::size_t skip) {
  std::istringstream lines(log);
  std::int64_t total = 0;
  std::size_t index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    if (index < skip || line.find("\"bytes=") == std::string::npos) continue;
    total += std::stoll(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Ranged requests in an access log.
std::size_t ranged_requests(const std::string& log) {
  std::size_t count = 0;
  for (auto at = log.find("\"bytes="); at != std::string::npos; at = log.find("\"bytes=", at + 1)) {
    ++count;
  }
  return count;
}

// The access log's line count once the five ranged requests of a stopped or killed run (begun
// when the log held `ranged_before` ranged requests) are in it: nginx logs a request only when
// it notices that the client has gone, which on a held connection can be a while later.
std::size_t log_lines_after_first_run(const support::Nginx& nginx, std::size_t ranged_before) {
  support::wait_until([&] { return ranged_requests(nginx.access_log()) >= ranged_before + 5; },
                      10000);
  return line_count(nginx.access_log());
}

TEST_F(GetCommand, DownloadsByteExactFromNginx) {
  // One byte, fewer bytes than segments, a remainder for the last segment, a few MB.
  const std::size_t sizes[] = {1, 4, 5 * 1024 + 3, (3 << 20) + 1};
  std::vector<std::string> data;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    data.push_back(serve("f" + std::to_string(i), sizes[i], static_cast<unsigned>(i + 1)));
  }
  START_NGINX(nginx, www_.path());
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string dest = out_.file("f" + std::to_string(i));
    const support::CommandResult r = get({nginx.url("/f" + std::to_string(i)), dest});
    ASSERT_EQ(r.status, 0) << sizes[i] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    // Not a terminal: the outcome alone.
    EXPECT_EQ(r.out.rfind("Success: " + dest + " (" + std::to_string(sizes[i]) + " bytes", 0), 0u)
        << r.out;
    EXPECT_EQ(line_count(r.out), 1u) << r.out;
    EXPECT_TRUE(support::read_file(dest) == data[i]) << "file of " << sizes[i] << " bytes differs";
  }
  // A finished download leaves no record behind.
  EXPECT_TRUE(record_keys().empty());
}

TEST_F(GetCommand, ThroughRealProxies) {
  const std::string data = serve("file.bin", (2 << 20) + 77);
  START_NGINX(nginx, www_.path());
  for (const auto kind :
       {support::RealProxy::kTinyproxy, support::RealProxy::kSquid, support::RealProxy::kApache}) {
    SCOPED_TRACE(support::RealProxy::program_name(kind));
    support::RealProxy proxy(kind);
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    const std::string dest = out_.file(support::RealProxy::program_name(kind));
    const support::CommandResult r =
        get({"--proxy", "127.0.0.1:" + std::to_string(proxy.port()), nginx.url("/file.bin"), dest});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(support::read_file(dest) == data);
  }
}

TEST_F(GetCommand, FailuresExitWithTheCodeAndPrintItsMessage) {
  serve("file.bin", 1000);
  START_NGINX(nginx, www_.path());
  const support::RefusingPort refusing;
  const int closed_port = refusing.port();
  const std::string nothing_there = "http://127.0.0.1:" + std::to_string(closed_port) + "/f";
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {"server refuses", {nothing_there, out_.file("a")}, 1, kConnectFails},
      {"no such file", {nginx.url("/missing.bin"), out_.file("b")}, 1, kConnectFails},
      {"proxy refuses",
       {"--proxy", "127.0.0.1:" + std::to_string(closed_port), nginx.url("/file.bin"),
        out_.file("c")},
       1,
       kConnectFails},
      {"destination directory missing",
       {nginx.url("/file.bin"), out_.file("no/dir/d")},
       6,
       "quenlo: Failed to create file"},
  };
  for (const auto& c : cases) {
    const support::CommandResult r = get(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    // The message of the code, then what the control says of the cause, on one line.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

TEST_F(GetCommand, PortsAndTheCaFileAreCheckedBeforeAnyConnection) {
  // Nothing listens on port 1: a check left to the connection would report a refusal instead.
  const std::string pem = out_.file("ca.pem");
  const std::string not_pem = out_.file("notes.txt");
  support::write_file(not_pem, "no certificate here\n");
  // A certificate's armour is what is looked for; the connection would judge its contents.
  support::write_file(pem, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string missing = out_.file("missing.pem");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // how standard error begins
  } cases[] = {
      {{"http://127.0.0.1:99999/f", out_.file("a")},
       64,
       "quenlo get: URL port must be a number from 1 to 65535, not '99999'"},
      {{"http://[::1/f", out_.file("a")}, 64, "quenlo get: URL has an unclosed '[' in its host"},
      {{"--cacert", missing, "https://127.0.0.1:1/f", out_.file("a")},
       64,
       "quenlo get: --cacert cannot read " + missing + ": No such file or directory"},
      {{"--cacert", out_.path(), "https://127.0.0.1:1/f", out_.file("a")},
       64,
       "quenlo get: --cacert " + out_.path() + " is a directory, not a file of PEM certificates"},
      {{"--cacert", not_pem, "https://127.0.0.1:1/f", out_.file("a")},
       64,
       "quenlo get: --cacert " + not_pem + " holds no PEM certificate"},
      {{"--cacert", pem, "https://127.0.0.1:1/f", out_.file("a")}, 1, kConnectFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    const support::CommandResult r = get(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(GetCommand, AnExistingDirectoryIsNoDestination) {
  const support::CommandResult r = get({"http://127.0.0.1:1/f", out_.path()});
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("DEST is a directory"), std::string::npos) << r.err;
}

// A transfer slow enough to interrupt: 4 MiB over five connections of 512 KiB/s lasts about
// 1.6 seconds.
constexpr std::size_t kSlowSize = 4 << 20;
// Slow enough that a run stopped after its first second, whose bytes have reached the file,
// is still well short of its end.
constexpr const char kSlowRate[] = "256k";
// Slower still where the stop waits for the record to show written bytes: on a loaded machine
// `quenlo records` may take a while, and the download must still be under way when it answers.
constexpr const char kSignalRate[] = "128k";

TEST_F(GetCommand, StopBySignalThenResume) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string data = serve("slow.bin", kSlowSize, static_cast<unsigned>(signal));
    START_NGINX(nginx, www_.path(), kSignalRate);
    const std::string url = nginx.url("/slow.bin");
    const std::string dest = out_.file(signal == SIGINT ? "int.bin" : "term.bin");

    support::QuenloProcess first;
    ASSERT_TRUE(first.start({"get", url, dest}, env()));
    // Once bytes have reached the file and the record.
    ASSERT_TRUE(support::wait_until([&] { return wrote_into(dest); }, 20000));
    ASSERT_TRUE(first.kill(signal));
    EXPECT_EQ(first.wait(), 3);
    EXPECT_EQ(first.err(), kForceQuit);
    EXPECT_EQ(first.out(), "");
    // The record stays, unfinished, for the resume.
    EXPECT_EQ(record_keys(), std::vector<std::string>{"Down0"});

    const std::size_t before = log_lines_after_first_run(nginx, 0);
    const support::CommandResult again = get({url, dest});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(support::read_file(dest) == data) << "resumed file differs";
    // It went on from where it stopped instead of fetching everything again.
    const std::int64_t refetched = ranged_bytes_sent(nginx.access_log(), before);
    EXPECT_GT(refetched, 0);
    EXPECT_LT(refetched, static_cast<std::int64_t>(kSlowSize));
    EXPECT_TRUE(record_keys().empty());
  }
}

// A reply without a size is read over one connection and leaves nothing to resume: a stop says
// so, whether it comes before the first progress report or after some.
TEST_F(GetCommand, StopOfADownloadOfUnknownSizeSaysItStartsAfresh) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = support::pattern_bytes(2 << 20, 3);
  server.route(
      "/stream",
      support::Reply::ok(data).chunked(4096).range(support::RangeMode::kIgnore).rate(64 * 1024));
  for (const auto delay : {300ms, 2500ms}) {
    SCOPED_TRACE("stopped after " + std::to_string(delay.count()) + " ms");
    const std::size_t before = server.request_count("/stream");
    const std::string dest = out_.file("stream" + std::to_string(delay.count()));
    support::QuenloProcess first;
    ASSERT_TRUE(first.start({"get", server.url("/stream"), dest}, env()));
    ASSERT_TRUE(server.wait_for_requests(before + 1));
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(first.kill(SIGINT));
    EXPECT_EQ(first.wait(), 3);
    EXPECT_EQ(first.err(),
              "quenlo: Force Quit: this download cannot be resumed: the server gave no size; "
              "running the same command again starts it afresh\n");
    EXPECT_TRUE(record_keys().empty()) << support::run_quenlo({"records"}, env()).out;
  }
}

// A store the command cannot write keeps no record of the download: a stop says so, with the
// reason the command gave at the start, instead of promising a resume.
TEST_F(GetCommand, StopWithAStoreThatCannotBeWrittenSaysItCannotResume) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  REQUIRE_TOOL("setpriv");
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/f", support::Reply::ok(support::pattern_bytes(2 << 20, 5)).rate(64 * 1024));
  // A store the command made, then given to root alone; the command runs as nobody, into a
  // directory anyone may write.
  ASSERT_EQ(support::run_quenlo({"register"}, env()).status, 0);
  ASSERT_EQ(::chmod(store_.path().c_str(), 0755), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store_.path())) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
  ASSERT_EQ(::chmod(out_.path().c_str(), 0777), 0);

  support::QuenloProcess first;
  first.set_prefix({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(first.start({"get", server.url("/f"), out_.file("f")}, env()));
  ASSERT_TRUE(server.wait_for_requests(5));
  ASSERT_TRUE(first.kill(SIGINT));
  EXPECT_EQ(first.wait(), 3);
  const std::string err = first.err();
  EXPECT_EQ(
      err.rfind("quenlo: Force Quit: this download cannot be resumed: the store " + store_.path(),
                0),
      0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(GetCommand, KilledOutrightThenResumedByteExact) {
  const std::string data = serve("slow.bin", kSlowSize);
  START_NGINX(nginx, www_.path(), kSlowRate);
  const std::string url = nginx.url("/slow.bin");
  // While the command starts up and probes, early in the transfer, and late in it.
  for (const auto delay : {50ms, 400ms, 2000ms}) {
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
    const std::string dest = out_.file("killed" + std::to_string(delay.count()));
    const std::size_t ranged_before = ranged_requests(nginx.access_log());
    support::QuenloProcess first;
    ASSERT_TRUE(first.start({"get", url, dest}, env()));
    std::this_thread::sleep_for(delay);
    // The late kill comes once bytes have reached the file and the record.
    if (delay >= 2000ms) {
      ASSERT_TRUE(support::wait_until([&] { return wrote_into(dest); }, 20000));
    }
    ASSERT_TRUE(first.kill(SIGKILL));
    EXPECT_EQ(first.wait(), 128 + SIGKILL);

    const std::size_t before = delay >= 2000ms ? log_lines_after_first_run(nginx, ranged_before)
                                               : line_count(nginx.access_log());
    const support::CommandResult again = get({url, dest});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(support::read_file(dest) == data) << "resumed file differs";
    if (delay >= 2000ms) {
      EXPECT_LT(ranged_bytes_sent(nginx.access_log(), before), static_cast<std::int64_t>(kSlowSize))
          << "started again from the first byte";
    }
    // No record of this download is left to resume. (A kill within the first moments may leave
    // a record key whose values never reached the store; such a key matches no download.)
    const std::string records = support::run_quenlo({"records"}, env()).out;
    EXPECT_EQ(records.find(dest), std::string::npos) << records;
  }
}

TEST_F(GetCommand, ProgressLineOnStandardErrorWhenItIsATerminal) {
  serve("slow.bin", kSlowSize);
  START_NGINX(nginx, www_.path(), kSlowRate);
  const std::string url = nginx.url("/slow.bin");
  using Output = support::QuenloProcess::Output;

  // Standard error on a terminal, standard output redirected: the line is seen, the output
  // holds the outcome alone.
  support::QuenloProcess shown;
  ASSERT_TRUE(shown.start({"get", url, out_.file("a")}, env(), {Output::file, true}));
  ASSERT_EQ(shown.wait(), 0) << shown.err();
  const std::string line = shown.terminal();
  // Redrawn in place: a carriage return before each state, the rest of the line erased.
  EXPECT_NE(line.find("\r"), std::string::npos) << line;
  EXPECT_NE(line.find("\x1b[K"), std::string::npos) << line;
  EXPECT_NE(line.find(" / 4.00 MiB"), std::string::npos) << line;
  EXPECT_NE(line.find("/s"), std::string::npos) << line;
  EXPECT_NE(line.find(" left"), std::string::npos) << line;
  EXPECT_NE(line.find("100%  4.00 MiB / 4.00 MiB"), std::string::npos) << line;
  EXPECT_EQ(line.find("Success"), std::string::npos) << line;
  EXPECT_EQ(shown.out().rfind("Success: " + out_.file("a"), 0), 0u) << shown.out();
  EXPECT_EQ(line_count(shown.out()), 1u) << shown.out();

  // Standard output on a terminal is no reason for a line; --progress forces one anywhere.
  support::QuenloProcess plain;
  ASSERT_TRUE(plain.start({"get", url, out_.file("b")}, env(), {Output::terminal, false}));
  ASSERT_EQ(plain.wait(), 0) << plain.err();
  EXPECT_EQ(plain.terminal().find('%'), std::string::npos) << plain.terminal();
  EXPECT_EQ(plain.err(), "");
  const support::CommandResult forced = get({"--progress", url, out_.file("c")});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.err.find("100%  4.00 MiB / 4.00 MiB"), std::string::npos) << forced.err;

  support::QuenloProcess quiet;
  ASSERT_TRUE(quiet.start({"get", "--quiet", url, out_.file("d")}, env(), {Output::file, true}));
  ASSERT_EQ(quiet.wait(), 0) << quiet.err();
  EXPECT_EQ(quiet.terminal(), "");
  EXPECT_EQ(quiet.out().rfind("Success: " + out_.file("d"), 0), 0u) << quiet.out();
}

TEST_F(GetCommand, SuccessOfAReplyEndedOnlyByTheCloseSaysItsSizeIsUnverified) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = support::pattern_bytes(3000, 6);
  server.route("/closed",
               support::Reply::ok(data).no_content_length().range(support::RangeMode::kIgnore));
  server.route("/chunked", support::Reply::ok(data).chunked(1000));
  const struct {
    const char* path;
    const char* tail;  // what follows the seconds in the Success line
  } cases[] = {
      {"/closed", " s, size unverified)\n"},
      // The last chunk tells the end: nothing to doubt.
      {"/chunked", " s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string dest = out_.file(std::string(c.path).substr(1));
    const support::CommandResult r = get({server.url(c.path), dest});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = "Success: " + dest + " (3000 bytes, ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    const std::string tail = c.tail;
    ASSERT_GT(r.out.size(), head.size() + tail.size()) << r.out << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_TRUE(support::read_file(dest) == data);
  }
}

TEST_F(GetCommand, TheProgressLineUsesTheEraseSequenceOnlyWhereTheTerminalKnowsIt) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/f", support::Reply::ok(support::pattern_bytes(5000, 8)));
  const struct {
    const char* term;
    bool erase;
  } cases[] = {{"TERM=dumb", false}, {"TERM=", false}, {"TERM=xterm", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    std::vector<std::string> environment = env();
    environment.push_back(c.term);
    const support::CommandResult r = support::run_quenlo(
        {"get", "--progress", server.url("/f"), out_.file("p" + std::to_string(&c - cases))},
        environment);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find('\r'), std::string::npos) << "the line is drawn: " << r.err;
    EXPECT_EQ(r.err.find("\x1b[K") != std::string::npos, c.erase) << r.err;
    EXPECT_EQ(r.err.find('\x1b') != std::string::npos, c.erase) << r.err;
  }
}

TEST_F(GetCommand, ResolvePrintsTheAddressAfterRedirects) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/file.bin", support::Reply::ok(std::string(1234, 'x')));
  server.route("/old", support::Reply::redirect(302, server.url("/file.bin")));
  const support::CommandResult r = support::run_quenlo({"resolve", server.url("/old")}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, server.url("/file.bin") + "\n");
}

// The digest of `data` in lower-case hex, by OpenSSL's name for it ("SHA256", "MD5").
std::string hex_digest(const char* type, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(
      EVP_Digest(data.data(), data.size(), digest, &size, EVP_get_digestbyname(type), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

TEST_F(GetCommand, ChecksumVerifiesTheFileAndAMismatchExitsNine) {
  const std::string one = serve("one.bin", 1, 3);
  const std::string big = serve("big.bin", (3 << 20) + 5, 4);
  START_NGINX(nginx, www_.path());
  const std::string wrong = hex_digest("SHA256", big + "x");
  const struct {
    const char* file;
    const std::string& data;
    std::string checksum;
    int status;
  } cases[] = {
      {"one.bin", one, "sha256=" + hex_digest("SHA256", one), 0},
      {"big.bin", big, "SHA-512=" + hex_digest("SHA512", big), 0},
      {"big.bin", big, "md5=" + hex_digest("MD5", big), 0},
      {"big.bin", big, "sha1=" + hex_digest("SHA1", big), 0},
      {"big.bin", big, "sha256=" + wrong, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checksum);
    const std::string dest = out_.file(std::to_string(&c - cases));
    const support::CommandResult r =
        get({"--checksum", c.checksum, nginx.url(std::string("/") + c.file), dest});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Verified or not, the bytes fetched stay in place.
    EXPECT_TRUE(support::read_file(dest) == c.data);
    if (c.status == 0) {
      EXPECT_EQ(r.out.rfind("Success: " + dest, 0), 0u) << r.out;
      continue;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quenlo: The file does not match its checksum: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(wrong), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(hex_digest("SHA256", big)), std::string::npos) << r.err;
    // No record to resume from: the next run fetches the file again.
    const std::string records = support::run_quenlo({"records"}, env()).out;
    EXPECT_EQ(records.find(dest), std::string::npos) << records;
  }
}

TEST_F(GetCommand, ResolveExitsOneWithTheReasonWhenNoAddressAnswersWithTheFile) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/empty", support::Reply::ok(""));
  server.route("/old", support::Reply::redirect(302, server.url("/missing")));
  const support::RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/f";
  const struct {
    std::string url;
    int status;
    std::string out;
    const char* err;  // a part of the reason
  } cases[] = {
      // A file reached, even an empty one: its address.
      {server.url("/empty"), 0, server.url("/empty") + "\n", ""},
      {server.url("/missing"), 1, "", "404"},
      {server.url("/old"), 1, "", "404"},
      {refused, 1, "", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const support::CommandResult r = support::run_quenlo({"resolve", c.url}, env());
    EXPECT_EQ(r.status, c.status) << c.url << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.url;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.url << ": " << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err.rfind("quenlo: ", 0), 0u) << r.err;
    }
  }
}

TEST_F(GetCommand, ProgressLineSaysWhatHappensBeforeTheFirstByte) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = support::pattern_bytes(5000);
  server.route("/old", support::Reply::redirect(302, server.url("/file.bin")));
  // The probe's answer keeps it waiting a while.
  server.route("/file.bin", {support::Reply::ok(data).stall(support::Stall::kBeforeHeader, 800ms),
                             support::Reply::ok(data)});
  support::QuenloProcess p;
  ASSERT_TRUE(p.start({"get", server.url("/old"), out_.file("f")}, env(),
                      {support::QuenloProcess::Output::file, true}));
  ASSERT_EQ(p.wait(), 0) << p.terminal();
  const std::string line = p.terminal();
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(line.find("\rconnecting to " + at), std::string::npos) << line;
  EXPECT_NE(line.find("\rfollowing redirect to " + server.url("/file.bin")), std::string::npos)
      << line;
  EXPECT_NE(line.find("\rwaiting for reply"), std::string::npos) << line;
  EXPECT_TRUE(support::read_file(out_.file("f")) == data);
}

}  // namespace
