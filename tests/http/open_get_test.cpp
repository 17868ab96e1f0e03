// Opening a GET directly or through a tunnel with one call: the same request reaches the
// server either way, and every failure comes back as 0 with its detail, bounded in time.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpGet.h"
#include "http_test_util.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using http_test::LoopbackProxy;
using http_test::ReceiveAll;

// Checks OpenGet, which takes a socket from nothing to a reply whose status is known, for a direct
// connection and for one through a proxy. Each case uses a fresh socket with a parsed URL, the
// proxy settings, a range and a time bound in milliseconds, then looks at the result, the status
// and the detail. The success test also compares what the server received with what the socket
// says it sent. This helper turns text into the URL that OpenGet needs.
ParsedUrl Url(const std::string& text) {
  ParsedUrl url;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that gives one back.
  EXPECT_TRUE(ParseUrl(text, url)) << text;
  return url;
}

TEST(OpenGet, DirectAndTunnelledSendTheSameRequest) {
  support::HttpServer server;
  const std::string body = support::pattern_bytes(200000, 9);
  server.route("/f.bin", support::Reply::ok(body));
  support::ConnectProxy proxy;
  // Both ends are included, so 1000 to 1999 is 1000 bytes, the same as substr(1000, 1000) below.
  const GetRange range{1000, 1999, "\"v1\""};
  for (const ProxySettings& settings : {ProxySettings{}, LoopbackProxy(proxy.port())}) {
    SCOPED_TRACE(settings.bUse);
    CHttpSocket socket;
    ASSERT_EQ(OpenGet(socket, Url(server.url("/f.bin?q=1")), settings, range, 5000), 1)
        << socket.GetErrorDetail();
    EXPECT_EQ(socket.GetStatusCode(), 206);
    EXPECT_TRUE(ReceiveAll(socket) == body.substr(1000, 1000));
    const auto request = server.requests().back();
    // The request must arrive byte for byte as built, on the tunnelled pass too, so nothing meant
    // for the proxy may leak into it.
    EXPECT_EQ(request.raw, socket.GetRequest());
    EXPECT_EQ(request.field("Range"), "bytes=1000-1999");
    EXPECT_EQ(request.field("If-Range"), "\"v1\"");
    EXPECT_TRUE(socket.GetErrorDetail().empty());
  }
  // Of the two passes only the second may go through the proxy, and it needs a single CONNECT.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(OpenGet, FailuresGiveZeroAndSayWhy) {
  support::HttpServer server;
  server.route("/f", support::Reply::ok("data"));
  server.route("/silent", support::Reply::ok("x").stall(support::Stall::kBeforeHeader));
  support::ConnectProxy silent_proxy;
  // Silent from the first request on, so the wait for the tunnel's answer must end by the time
  // bound.
  silent_proxy.go_silent_after(0);
  support::ConnectProxy refusing("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                                 support::ConnectProxy::kNoTunnel);
  const std::string server_at = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::string url;
    ProxySettings proxy;
    int status;
    std::string detail;  // its start
  } cases[] = {
      {"SilentProxyIsBounded", server.url("/f"), LoopbackProxy(silent_proxy.port()), -1,
       "timed out waiting for proxy 127.0.0.1:" + std::to_string(silent_proxy.port())},
      {"SilentServerIsBounded",
       server.url("/silent"),
       {},
       -1,
       "timed out waiting for " + server_at},
      {"RefusedTunnelKeepsTheProxysStatus", server.url("/f"), LoopbackProxy(refusing.port()), 407,
       "proxy 127.0.0.1:" + std::to_string(refusing.port()) +
           " requires authentication: HTTP/1.1 407"},
      {"UnsendablePath", "http://127.0.0.1:1/a b", {}, -1, "request refused"},
  };
  // A failure gives 0 in every case, but the status still tells them apart: 407 is the proxy's own
  // answer and is kept, while -1 means that no reply header came. For UnsendablePath the space in
  // the path is reported as a refused request and not as a failed connection to port 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHttpSocket socket;
    EXPECT_EQ(OpenGet(socket, Url(c.url), c.proxy, {}, 300), 0);
    EXPECT_EQ(socket.GetStatusCode(), c.status);
    // Only the start is compared, because some details go on, as with the rest of the proxy's
    // status line.
    EXPECT_EQ(socket.GetErrorDetail().substr(0, c.detail.size()), c.detail);
  }
  server.release();
}

}  // namespace
