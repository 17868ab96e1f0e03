// Basic authentication with a proxy: the challenge and the credentials field, and the tunnel
// request asked again with credentials against the scripted proxy.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpGet.h"
#include "http/ProxyAuth.h"
#include "http_test_util.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using http_test::LoopbackProxy;
using http_test::ReceiveAll;

TEST(ProxyAuth, Base64OfTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [data, encoded] : vectors) EXPECT_EQ(Base64(data), encoded) << data;
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
  // RFC 7617's example.
  EXPECT_EQ(BasicCredentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(ProxyAuth, BasicIsFoundAmongTheChallenges) {
  const struct {
    std::string fields;
    bool basic;
  } cases[] = {
      {"Proxy-Authenticate: Basic realm=\"proxy\"\r\n", true},
      {"proxy-authenticate: basic\r\n", true},
      {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=\"x\"\r\n", true},
      {"Proxy-Authenticate: Digest realm=\"x\", nonce=\"n\", Basic realm=\"y\"\r\n", true},
      {"Proxy-Authenticate: Digest realm=\"x\", qop=\"auth\"\r\n", false},
      {"Proxy-Authenticate: Digest realm=\"Basic\"\r\n", false},
      {"Proxy-Authenticate: Basically\r\n", false},
      {"WWW-Authenticate: Basic realm=\"server\"\r\n", false},
      {"Server: x\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OffersBasicAuth("HTTP/1.1 407 Proxy Authentication Required\r\n" + c.fields + "\r\n"),
              c.basic)
        << c.fields;
  }
}

constexpr const char kAliceRight[] = "Basic YWxpY2U6czNjcmV0IHB3";  // alice:s3cret pw

TEST(ProxyAuth, TunnelIsAskedAgainWithTheCredentials) {
  support::HttpServer server;
  const std::string body = support::pattern_bytes(300000, 2);
  server.route("/f", support::Reply::ok(body));
  support::ConnectProxy proxy;
  proxy.require_authorization(kAliceRight);

  ParsedUrl url;
  ASSERT_TRUE(ParseUrl(server.url("/f"), url));
  CHttpSocket socket;
  ASSERT_EQ(OpenGet(socket, url, LoopbackProxy(proxy.port(), "alice", "s3cret pw"), {}, 5000), 1)
      << socket.GetErrorDetail();
  EXPECT_EQ(socket.GetStatusCode(), 200);
  EXPECT_TRUE(ReceiveAll(socket) == body);

  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  const std::string fixed = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                            "\r\nUser-Agent:\t\t\t\t\t   MyApp/0.1\r\n";
  EXPECT_EQ(requests[0], fixed + "\r\n");  // no credentials before a challenge
  EXPECT_EQ(requests[1], fixed + "Proxy-Authorization: " + kAliceRight + "\r\n\r\n");
  EXPECT_EQ(server.requests().back().field("Proxy-Authorization"), "") << "the server sees none";
}

TEST(ProxyAuth, RefusalsSayWhyAndNeverShowThePassword) {
  support::HttpServer server;
  server.route("/f", support::Reply::ok("data"));
  support::ConnectProxy basic;
  basic.require_authorization(kAliceRight);
  support::ConnectProxy digest;
  digest.require_authorization(kAliceRight,
                               "HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: Digest realm=\"x\", nonce=\"1\"\r\n\r\n");
  const std::string basic_at = "proxy 127.0.0.1:" + std::to_string(basic.port());
  const std::string status = "HTTP/1.1 407 Proxy Authentication Required";
  const struct {
    const char* name;
    support::ConnectProxy& proxy;
    std::string user;
    std::string password;
    std::size_t requests;
    std::string detail;
  } cases[] = {
      {"NoCredentials", basic, "", "", 1, basic_at + " requires authentication: " + status},
      {"WrongPassword", basic, "alice", "not-the-pw", 2,
       basic_at + " refused the credentials of user alice: " + status},
      {"WrongUser", basic, "bob", "s3cret pw", 2,
       basic_at + " refused the credentials of user bob: " + status},
      {"OtherScheme", digest, "alice", "s3cret pw", 1,
       "proxy 127.0.0.1:" + std::to_string(digest.port()) +
           " requires authentication by a scheme other than Basic: " + status},
  };
  ParsedUrl url;
  ASSERT_TRUE(ParseUrl(server.url("/f"), url));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.proxy.requests().size();
    CHttpSocket socket;
    EXPECT_EQ(OpenGet(socket, url, LoopbackProxy(c.proxy.port(), c.user, c.password), {}, 5000), 0);
    EXPECT_EQ(socket.GetStatusCode(), 407);
    EXPECT_EQ(socket.GetErrorDetail(), c.detail);
    EXPECT_EQ(c.proxy.requests().size() - before, c.requests);
    if (!c.password.empty()) {
      EXPECT_EQ(socket.GetErrorDetail().find(c.password), std::string::npos);
      EXPECT_EQ(std::string(socket.GetRequest()).find(c.password), std::string::npos);
      EXPECT_EQ(std::string(socket.GetHeader()).find(c.password), std::string::npos);
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
