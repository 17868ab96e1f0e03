// Basic authentication with a proxy: the challenge and the credentials field, and the tunnel
// request asked again with credentials against the scripted proxy.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// The Proxy-Authorization value of each request head, in order; empty where it has none.
std::vector<std::string> Authorizations(const std::vector<std::string>& requests) {
  std::vector<std::string> values;
  for (const std::string& head : requests) {
    constexpr std::string_view kField = "\r\nProxy-Authorization: ";
    const std::size_t at = head.find(kField);
    values.push_back(at == std::string::npos
                         ? std::string()
                         : head.substr(at + kField.size(),
                                       head.find("\r\n", at + kField.size()) - at - kField.size()));
  }
  return values;
}

TEST(ProxyAuth, AnAcceptedAnswerIsSentAtOnceToTheSameProxyWithTheSameCredentials) {
  support::HttpServer server;
  const std::string body = support::pattern_bytes(20000, 3);
  server.route("/f", support::Reply::ok(body));
  support::ConnectProxy proxy;
  proxy.require_authorization(kAliceRight);
  support::ConnectProxy other;
  other.require_authorization(kAliceRight);
  ParsedUrl url;
  ASSERT_TRUE(ParseUrl(server.url("/f"), url));
  // One memory, as the tunnels of one download share it.
  const auto memory = std::make_shared<ProxyAuthMemory>();
  const auto open = [&](const support::ConnectProxy& through, const char* user,
                        const char* password) {
    ProxySettings settings = LoopbackProxy(through.port(), user, password);
    settings.pAuthMemory = memory;
    CHttpSocket socket;
    const int opened = OpenGet(socket, url, settings, {}, 5000);
    if (opened == 1) {
      EXPECT_TRUE(ReceiveAll(socket) == body);
    }
    return opened;
  };

  // Five tunnels: the first is challenged and answered, the others send the answer at once.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(open(proxy, "alice", "s3cret pw"), 1) << i;
  const std::vector<std::string> once{"",          kAliceRight, kAliceRight,
                                      kAliceRight, kAliceRight, kAliceRight};
  EXPECT_EQ(Authorizations(proxy.requests()), once);

  // Another proxy, though it takes the same credentials, hears them only after its challenge.
  ASSERT_EQ(open(other, "alice", "s3cret pw"), 1);
  EXPECT_EQ(Authorizations(other.requests()), (std::vector<std::string>{"", kAliceRight}));
  // Other credentials for the same proxy wait for its challenge too.
  EXPECT_EQ(open(proxy, "alice", "another pw"), 0);
  const std::vector<std::string> after_other = Authorizations(proxy.requests());
  ASSERT_EQ(after_other.size(), once.size() + 2);
  EXPECT_EQ(after_other[once.size()], "");
  // The accepted ones are still sent at once.
  ASSERT_EQ(open(proxy, "alice", "s3cret pw"), 1);
  EXPECT_EQ(Authorizations(proxy.requests()).back(), kAliceRight);
  EXPECT_EQ(proxy.requests().size(), once.size() + 3);

  // Settings without that memory (another download's) start with the challenge.
  CHttpSocket fresh;
  ASSERT_EQ(OpenGet(fresh, url, LoopbackProxy(proxy.port(), "alice", "s3cret pw"), {}, 5000), 1);
  EXPECT_EQ(Authorizations(proxy.requests()).size(), once.size() + 5);
  EXPECT_EQ(Authorizations(proxy.requests())[once.size() + 3], "");
}

TEST(ProxyAuth, RefusedCredentialsAreNeverSentAtOnce) {
  support::HttpServer server;
  server.route("/f", support::Reply::ok("data"));
  support::ConnectProxy proxy;
  proxy.require_authorization(kAliceRight);
  ParsedUrl url;
  ASSERT_TRUE(ParseUrl(server.url("/f"), url));
  const auto memory = std::make_shared<ProxyAuthMemory>();
  const auto open = [&](const char* password, std::string* detail = nullptr) {
    ProxySettings settings = LoopbackProxy(proxy.port(), "alice", password);
    settings.pAuthMemory = memory;
    CHttpSocket socket;
    const int opened = OpenGet(socket, url, settings, {}, 5000);
    if (detail != nullptr) *detail = socket.GetErrorDetail();
    return opened;
  };
  // A wrong password is refused after every challenge and never remembered.
  EXPECT_EQ(open("not-the-pw"), 0);
  EXPECT_EQ(open("not-the-pw"), 0);
  const std::string wrong = "Basic YWxpY2U6bm90LXRoZS1wdw==";  // alice:not-the-pw
  EXPECT_EQ(Authorizations(proxy.requests()), (std::vector<std::string>{"", wrong, "", wrong}));

  // Accepted, then no longer (the proxy's password changed): the answer sent at once is
  // refused, the attempt fails and says so, and the next attempt waits for the challenge again.
  ASSERT_EQ(open("s3cret pw"), 1);
  proxy.require_authorization("Basic YWxpY2U6bmV3IHB3");  // alice:new pw
  std::string detail;
  EXPECT_EQ(open("s3cret pw", &detail), 0);
  EXPECT_EQ(detail, "proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                        " refused the credentials of user alice: "
                        "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(open("s3cret pw"), 0);
  const std::vector<std::string> all = Authorizations(proxy.requests());
  EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
            (std::vector<std::string>{"", kAliceRight, kAliceRight, "", kAliceRight}));
}

}  // namespace
