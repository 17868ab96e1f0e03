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

}  // namespace
