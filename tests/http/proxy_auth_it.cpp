// Basic authentication against a real squid (basic_ncsa_auth, a password file from htpasswd):
// the right password tunnels byte for byte, a wrong or missing one fails and says why, and the
// password shows in no output, record or store of ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/quenlo_command.h"
#include "http/HttpGet.h"
#include "http_test_util.h"
#include "support/child_process.h"
#include "support/download_fixture.h"
#include "support/http_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using http_test::LoopbackProxy;
using http_test::ReceiveAll;

constexpr const char kUser[] = "alice";
constexpr const char kPassword[] = "Pw-7f3kq9-secret";

#define START_AUTH_SQUID(name)                                           \
  support::RealProxy name(support::RealProxy::kSquid, kUser, kPassword); \
  ASSERT_TRUE(name.ok()) << name.error()

TEST(SquidWithBasicAuth, RightPasswordTunnelsAndOthersAreRefused) {
  START_AUTH_SQUID(squid);
  support::HttpServer server;
  const std::string body = support::pattern_bytes(3 << 20, 8);
  server.route("/f.bin", support::Reply::ok(body));
  ParsedUrl url;
  ASSERT_TRUE(ParseUrl(server.url("/f.bin"), url));

  CHttpSocket right;
  ASSERT_EQ(OpenGet(right, url, LoopbackProxy(squid.port(), kUser, kPassword), {}, 10000), 1)
      << right.GetErrorDetail();
  EXPECT_EQ(right.GetStatusCode(), 200);
  const std::string received = ReceiveAll(right);
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);

  const std::string at = "proxy 127.0.0.1:" + std::to_string(squid.port());
  const struct {
    const char* name;
    std::string user;
    std::string password;
    std::string detail;  // its start
  } refused[] = {
      {"WrongPassword", kUser, "wrong-password", at + " refused the credentials of user alice: "},
      {"UnknownUser", "mallory", kPassword, at + " refused the credentials of user mallory: "},
      {"NoCredentials", "", "", at + " requires authentication: "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    CHttpSocket socket;
    EXPECT_EQ(OpenGet(socket, url, LoopbackProxy(squid.port(), c.user, c.password), {}, 10000), 0);
    EXPECT_EQ(socket.GetStatusCode(), 407);
    EXPECT_EQ(socket.GetErrorDetail().substr(0, c.detail.size()), c.detail)
        << socket.GetErrorDetail();
    EXPECT_EQ(socket.GetErrorDetail().find(kPassword), std::string::npos);
  }
}

TEST(SquidWithBasicAuth, ADownloadIsChallengedOnce) {
  // Five ranges through squid: the probe's tunnel is challenged and answered, the others send
  // the accepted answer at once.
  START_AUTH_SQUID(squid);
  support::HttpServer server;
  const std::string body = support::pattern_bytes(3 << 20, 10);
  server.route("/f.bin",
               {support::split_probe(support::Reply::ok(body)), support::Reply::ok(body)});
  support::TempDir store;
  support::TempDir out;
  const support::CommandResult r = support::run_quenlo(
      {"get", "--quiet", "--proxy", "127.0.0.1:" + std::to_string(squid.port()), "--proxy-user",
       std::string(kUser) + ":" + kPassword, server.url("/f.bin"), out.file("f.bin")},
      {"XDG_DATA_HOME=" + store.path()}, 120000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(support::read_file(out.file("f.bin")) == body);
  ASSERT_GE(server.requests("/f.bin").size(), 5u) << "the file came over five ranges";
  // squid logs a tunnel once it has closed.
  const auto count = [&](const std::string& what) {
    const std::string log = squid.access_log();
    int n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(support::wait_until([&] {
    return count("TCP_TUNNEL/200") >= static_cast<int>(server.requests("/f.bin").size());
  })) << squid.access_log();
  EXPECT_EQ(count("/407 "), 1) << squid.access_log();
}

// Every byte of every file below `dir`.
std::string AllFiles(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) all += support::read_file(entry.path().string());
  }
  return all;
}

TEST(SquidWithBasicAuth, GetCommandWithProxyUser) {
  START_AUTH_SQUID(squid);
  support::HttpServer server;
  const std::string body = support::pattern_bytes((2 << 20) + 5, 9);
  server.route("/f.bin", support::Reply::ok(body));
  support::TempDir store;
  support::TempDir out;
  const std::vector<std::string> env{"XDG_DATA_HOME=" + store.path()};
  const std::string proxy = "127.0.0.1:" + std::to_string(squid.port());
  const std::string url = server.url("/f.bin");

  const struct {
    const char* name;
    std::vector<std::string> credentials;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {"RightPassword", {"--proxy-user", std::string(kUser) + ":" + kPassword}, 0, ""},
      {"WrongPassword",
       {"--proxy-user", std::string(kUser) + ":wrong-password"},
       1,
       "refused the credentials of user alice"},
      {"NoCredentials", {}, 1, "requires authentication"},
  };
  std::string outputs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"get", "--quiet", "--proxy", proxy};
    args.insert(args.end(), c.credentials.begin(), c.credentials.end());
    const std::string dest = out.file(c.name);
    args.insert(args.end(), {url, dest});
    const support::CommandResult r = support::run_quenlo(args, env, 120000);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(support::read_file(dest) == body);
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    outputs += r.out + r.err;
  }
  const support::CommandResult records = support::run_quenlo({"records"}, env);
  EXPECT_EQ(records.status, 0) << records.err;
  outputs += records.out + records.err;
  const std::string stored = AllFiles(store.path());
  EXPECT_NE(stored.find(url), std::string::npos) << "the store holds the records";
  for (const std::string secret : {kPassword, "wrong-password"}) {
    EXPECT_EQ(outputs.find(secret), std::string::npos) << outputs;
    EXPECT_EQ(stored.find(secret), std::string::npos) << "in the store";
  }
}

}  // namespace
