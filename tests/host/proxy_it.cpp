// `quenlo get` and the proxy environment of a shell: which proxy a download goes through, or
// none, as curl would choose it.
#include <gtest/gtest.h>

#include "quenlo_command.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

TEST(ProxyEnvironmentCommand, GoesThroughTheProxyTheEnvironmentNames) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = support::pattern_bytes(30000);
  server.route("/file.bin", support::Reply::ok(data));
  support::TempDir store;
  support::TempDir out;
  const std::string proxy_url = "http://127.0.0.1:";
  const struct {
    const char* what;
    std::vector<std::string> env;  // PROXY stands for the proxy's address
    std::vector<std::string> options;
    bool through_proxy;
  } cases[] = {
      {"http_proxy", {"http_proxy=PROXY"}, {}, true},
      {"all_proxy", {"all_proxy=PROXY"}, {}, true},
      {"HTTP_PROXY is not read", {"HTTP_PROXY=PROXY"}, {}, false},
      {"https_proxy is not for http", {"https_proxy=PROXY"}, {}, false},
      {"no_proxy exempts the host",
       {"http_proxy=PROXY", "no_proxy=localhost,127.0.0.1"},
       {},
       false},
      {"--noproxy exempts the host", {"http_proxy=PROXY"}, {"--noproxy", "127.0.0.1"}, false},
      {"--proxy without the environment", {}, {"--proxy", "PROXY"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::ConnectProxy proxy;
    ASSERT_TRUE(proxy.ok());
    const std::string address = proxy_url + std::to_string(proxy.port());
    std::vector<std::string> env{"XDG_DATA_HOME=" + store.path()};
    for (const std::string& e : c.env) {
      const std::string name = e.substr(0, e.find('='));
      env.push_back(e == name + "=PROXY" ? name + "=" + address : e);
    }
    std::vector<std::string> args{"get"};
    for (std::string o : c.options) args.push_back(o == "PROXY" ? address : o);
    const std::string dest = out.file(std::to_string(&c - cases));
    args.push_back(server.url("/file.bin"));
    args.push_back(dest);
    const support::CommandResult r = support::run_quenlo(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(support::read_file(dest) == data);
    EXPECT_EQ(!proxy.requests().empty(), c.through_proxy) << proxy.requests().size();
  }
}

TEST(ProxyEnvironmentCommand, AnUnusableProxyVariableIsAUsageErrorThatNamesIt) {
  support::TempDir store;
  const support::CommandResult r = support::run_quenlo(
      {"get", "http://127.0.0.1:9/f", "/tmp/never-written"},
      {"XDG_DATA_HOME=" + store.path(), "all_proxy=socks5://user:secret@127.0.0.1:1080"});
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("all_proxy"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

TEST(ProxyCredentialsCommand, APasswordLeftOutIsAskedForOnlyOnATerminal) {
  support::TempDir store;
  const std::vector<std::string> env{"XDG_DATA_HOME=" + store.path()};
  const support::CommandResult no_terminal = support::run_quenlo(
      {"get", "--proxy", "127.0.0.1:9", "--proxy-user", "alice", "http://127.0.0.1:9/f", "/tmp/x"},
      env);
  EXPECT_EQ(no_terminal.status, 64);
  EXPECT_NE(no_terminal.err.find("no terminal"), std::string::npos) << no_terminal.err;
  // Credentials for no proxy go unused, as in curl: nothing to ask for.
  const support::CommandResult no_proxy = support::run_quenlo(
      {"get", "--proxy-user", "alice", "--noproxy", "*", "--proxy", "127.0.0.1:9",
       "http://127.0.0.1:" + std::to_string(support::free_port()) + "/f", "/tmp/x"},
      env);
  EXPECT_EQ(no_proxy.status, 1) << no_proxy.err;
}

TEST(ProxyCredentialsCommand, PasswordIsAskedForOnTheTerminalWithoutEcho) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = support::pattern_bytes(4000);
  server.route("/file.bin", support::Reply::ok(data));
  support::ConnectProxy proxy;
  ASSERT_TRUE(proxy.ok());
  support::TempDir store;
  support::TempDir out;
  support::QuenloProcess p;
  ASSERT_TRUE(p.start({"get", "--proxy", "127.0.0.1:" + std::to_string(proxy.port()),
                       "--proxy-user", "alice", server.url("/file.bin"), out.file("f")},
                      {"XDG_DATA_HOME=" + store.path()},
                      {support::QuenloProcess::Output::file, true}));
  ASSERT_TRUE(support::wait_until(
      [&] { return p.terminal().find("password for user 'alice': ") != std::string::npos; }, 20000))
      << p.terminal();
  ASSERT_TRUE(p.type("s3cret-word\n"));
  EXPECT_EQ(p.wait(), 0) << p.terminal();
  EXPECT_TRUE(support::read_file(out.file("f")) == data);
  EXPECT_EQ(p.terminal().find("s3cret-word"), std::string::npos) << p.terminal();
  EXPECT_EQ(p.out().find("s3cret-word"), std::string::npos) << p.out();
}

TEST(ProxyCredentialsCommand, ThroughSquidWithBasicAuthentication) {
  constexpr const char kPassword[] = "Pw-q8z2-secret";
  support::RealProxy squid(support::RealProxy::kSquid, "alice", kPassword);
  ASSERT_TRUE(squid.ok()) << squid.error();
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = support::pattern_bytes((1 << 20) + 9, 5);
  server.route("/file.bin", support::Reply::ok(data));
  support::TempDir store;
  support::TempDir out;
  const std::string at = "127.0.0.1:" + std::to_string(squid.port());
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> env;
    int status;
  } cases[] = {
      {"in the --proxy URL",
       {"--proxy", "http://alice:" + std::string(kPassword) + "@" + at},
       {},
       0},
      {"in http_proxy",
       {},
       {"http_proxy=http://alice:" + std::string(kPassword) + "@" + at + "/"},
       0},
      {"by --proxy-user",
       {"--proxy", at, "--proxy-user", "alice:" + std::string(kPassword)},
       {},
       0},
      {"--proxy-user over the URL's",
       {"--proxy", "http://alice:wrong@" + at, "--proxy-user", "alice:" + std::string(kPassword)},
       {},
       0},
      {"a wrong password", {"--proxy", at, "--proxy-user", "alice:wrong-one"}, {}, 1},
      {"no credentials", {"--proxy", at}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"get"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string dest = out.file(std::to_string(&c - cases));
    args.push_back(server.url("/file.bin"));
    args.push_back(dest);
    std::vector<std::string> env{"XDG_DATA_HOME=" + store.path()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const support::CommandResult r = support::run_quenlo(args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(support::read_file(dest) == data);
    } else {
      // Why, in the control's words: the proxy refused or asked for credentials.
      EXPECT_NE(r.err.find("proxy 127.0.0.1:"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("wrong-one"), std::string::npos) << r.err;
  }
  const std::string records =
      support::run_quenlo({"records"}, {"XDG_DATA_HOME=" + store.path()}).out;
  EXPECT_EQ(records.find(kPassword), std::string::npos) << records;
}

}  // namespace
