// `quenlo get` over https and IPv6 as a user runs it: the built command against a real nginx
// with TLS (certificates of a private CA made for the test), directly, through real tinyproxy
// and squid, across redirects between http and https, and on [::1].
#include <gtest/gtest.h>

#include "quenlo_command.h"
#include "support/command_fixture.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/tls_nginx.h"

namespace {

class HttpsGet : public support::CommandTest {
 protected:
  // Puts the command and --quiet before the test's own arguments, and adds `extra_env` after the
  // fixture's environment, so a test states only what is particular to it.
  support::CommandResult get(const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> all{"get", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> environment = env();
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    return support::run_quenlo(all, environment);
  }
};

TEST_F(HttpsGet, DownloadsByteExactDirectThroughProxiesAndAcrossRedirects) {
  const std::string data = serve("f.bin", (3 << 20) + 17);
  START_TLS_NGINX(nginx, www_.path(), support::ipv6_loopback_available());
  support::RealProxy tinyproxy(support::RealProxy::kTinyproxy);
  support::RealProxy squid(support::RealProxy::kSquid);
  const struct {
    const char* name;
    std::string url;
    const support::RealProxy* proxy;
  } cases[] = {
      {"direct", nginx.https_url("/f.bin"), nullptr},
      {"by IP address", nginx.https_url("/f.bin", "127.0.0.1"), nullptr},
      {"http to https", nginx.http_url("/to-https/f.bin"), nullptr},
      {"https to http", nginx.https_url("/to-http/f.bin"), nullptr},
      {"tinyproxy", nginx.https_url("/f.bin"), &tinyproxy},
      {"squid", nginx.https_url("/f.bin"), &squid},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--cacert", nginx.ca_file()};
    if (c.proxy != nullptr) {
      ASSERT_TRUE(c.proxy->ok()) << c.proxy->error();
      args.insert(args.end(), {"--proxy", "127.0.0.1:" + std::to_string(c.proxy->port())});
    }
    const std::string dest = out_.file("out" + std::to_string(n++));
    args.insert(args.end(), {c.url, dest});
    const support::CommandResult r = get(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(support::read_file(dest) == data);
  }
  // The redirect's target was fetched over TLS: its requests reached the https port.
  EXPECT_NE(nginx.access_log().find(std::to_string(nginx.https_port()) + " localhost:" +
                                    std::to_string(nginx.https_port()) + " GET /f.bin"),
            std::string::npos);
}

// Each row has one reason to be refused. The first leaves out the CA; the other two trust it, so
// that only the name or the expiry date is left to make the check fail.
TEST_F(HttpsGet, RefusesServersItCannotVerify) {
  serve("f.bin", 4096);
  START_TLS_NGINX(nginx, www_.path());
  const auto url_on = [&](int port) {
    return "https://localhost:" + std::to_string(port) + "/f.bin";
  };
  const struct {
    const char* name;
    std::string url;
    bool trust_ca;
  } cases[] = {
      {"untrusted CA", url_on(nginx.https_port()), false},
      {"wrong name", url_on(nginx.other_port()), true},
      {"expired", url_on(nginx.expired_port()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    if (c.trust_ca) args = {"--cacert", nginx.ca_file()};
    const std::string dest = out_.file(c.name);
    args.insert(args.end(), {c.url, dest});
    const support::CommandResult r = get(args);
    EXPECT_EQ(r.status, 1) << r.err;
    // Nothing of the server's answer reached the file.
    EXPECT_EQ(support::read_file(dest).find_first_not_of('\0'), std::string::npos);
  }
  // Only TLS handshakes were seen: no request got through to be answered.
  EXPECT_EQ(nginx.access_log().find("GET"), std::string::npos);
}

// No --cacert is given here, so trust can come only from the environment. SSL_CERT_FILE names one
// file of certificates; SSL_CERT_DIR names a directory in which OpenSSL finds a CA by a file name
// made from the hash of its subject.
TEST_F(HttpsGet, TrustsTheCaFilesTheEnvironmentNames) {
  const std::string data = serve("f.bin", 100000);
  START_TLS_NGINX(nginx, www_.path());
  const std::string environments[] = {
      "SSL_CERT_FILE=" + nginx.ca_file(),
      "SSL_CERT_DIR=" + nginx.ca_directory(),  // the CA under its subject's hash
  };
  int n = 0;
  for (const std::string& environment : environments) {
    SCOPED_TRACE(environment);
    const std::string dest = out_.file("out" + std::to_string(n++));
    const support::CommandResult r = get({nginx.https_url("/f.bin"), dest}, {environment});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(support::read_file(dest) == data);
  }
}

TEST_F(HttpsGet, DownloadsFromIpv6LiteralsWithTheAddressInTheHostField) {
  // Must come before the server is started, which is asked for IPv6 below without a further check.
  if (!support::ipv6_loopback_available()) GTEST_SKIP() << "IPv6 loopback [::1] is unavailable";
  const std::string data = serve("f.bin", (1 << 20) + 3);
  START_TLS_NGINX(nginx, www_.path(), true);
  const struct {
    std::string url;
    // The Host field needs the brackets as well as the port: for port 8443 it reads "[::1]:8443",
    // since the colons of a bare address would run into the one before the port.
    std::string host_field;
  } cases[] = {
      {nginx.http_url("/f.bin", "[::1]"), "[::1]:" + std::to_string(nginx.http_port())},
      {nginx.https_url("/f.bin", "[::1]"), "[::1]:" + std::to_string(nginx.https_port())},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string dest = out_.file("out" + std::to_string(n++));
    // The CA file is passed for the http URL too, where it must not get in the way of a plain
    // download.
    const support::CommandResult r = get({"--cacert", nginx.ca_file(), c.url, dest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(support::read_file(dest) == data);
    // The space in front and the " GET" behind pin the whole field, so an address without brackets
    // or a port with further digits does not match. The two rows use different ports, so the line
    // of one cannot satisfy the other.
    EXPECT_NE(nginx.access_log().find(" " + c.host_field + " GET /f.bin"), std::string::npos)
        << nginx.access_log();
  }
}

}  // namespace
