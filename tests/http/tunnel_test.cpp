// The proxy tunnel against the scripted CONNECT proxy: the tunnel request's bytes, which
// replies open the tunnel, and what a refusal leaves behind.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using http_test::kLoopback;
using http_test::ReceiveAll;

// The request line, the Host field naming the same target, then the fixed User-Agent.
std::string TunnelRequest(const std::string& host, int port) {
  const std::string target = host + ":" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
         "\r\nUser-Agent:\t\t\t\t\t   MyApp/0.1\r\n\r\n";
}

// Builds, creates and connects through the proxy at `proxy_port` to the server at
// `server_port`; returns Connect's result.
int ConnectThrough(CHttpSocket& socket, int proxy_port, int server_port, const std::string& path,
                   std::int32_t from = 0, std::int32_t to = 0) {
  socket.m_bUseProxy = TRUE;
  socket.BuildRequest(kLoopback, path, from, to, server_port);
  if (!socket.Create()) return 0;
  return socket.Connect(kLoopback, proxy_port, kLoopback, server_port);
}

struct AcceptCase {
  const char* name;
  std::string reply;
};

class TunnelOpens : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(TunnelOpens, AndTheServersReplyIsRead) {
  support::HttpServer server;
  const std::string body = support::pattern_bytes(100000, 3);
  server.route("/file.bin", support::Reply::ok(body));
  support::ConnectProxy proxy(GetParam().reply);

  CHttpSocket socket;
  ASSERT_EQ(ConnectThrough(socket, proxy.port(), server.port(), "/file.bin", 100, 199), 1);
  EXPECT_TRUE(socket.GetHeader().empty());  // the proxy's reply is gone
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], TunnelRequest(kLoopback, server.port()));

  ASSERT_EQ(socket.SendRequest(), 1);
  EXPECT_EQ(socket.GetStatusCode(), 206);
  EXPECT_EQ(ReceiveAll(socket), body.substr(100, 100));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw, socket.GetRequest());  // unchanged through the tunnel
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TunnelOpens,
    ::testing::Values(AcceptCase{"Http10Established", support::ConnectProxy::kEstablished10},
                      AcceptCase{"Http11Established", support::ConnectProxy::kEstablished11},
                      AcceptCase{
                          "Http11OkWithFields",
                          "HTTP/1.1 200 OK\r\nProxy-Agent: test\r\nContent-Length: 0\r\n\r\n"},
                      AcceptCase{"OtherTwoHundred", "HTTP/1.1 204 Tunnel\r\n\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct RefuseCase {
  const char* name;
  std::string reply;
  int status;  // GetStatusCode afterwards
};

class TunnelRefused : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(TunnelRefused, LeavesTheProxysReplyAsTheHeader) {
  support::HttpServer server;
  server.route("/file.bin", support::Reply::ok("data"));
  support::ConnectProxy proxy(GetParam().reply, support::ConnectProxy::kNoTunnel);

  CHttpSocket socket;
  EXPECT_EQ(ConnectThrough(socket, proxy.port(), server.port(), "/file.bin"), 0);
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_EQ(socket.GetStatusCode(), GetParam().status);
  EXPECT_EQ(socket.SendRequest(), 0);
  char buffer[64];
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 0);
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TunnelRefused,
    ::testing::Values(RefuseCase{"ProxyAuthentication",
                                 "HTTP/1.0 407 Proxy Authentication Required\r\n"
                                 "Proxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n",
                                 407},
                      RefuseCase{"Forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", 403},
                      RefuseCase{"TwoHundredOnlyInAField",
                                 "HTTP/1.1 502 Bad Gateway\r\nX-Note: HTTP/1.0 200\r\n\r\n", 502},
                      RefuseCase{"OtherProtocol", "HTTP/2.0 200 OK\r\n\r\n", 200},
                      RefuseCase{"NoReplyAtAll", "", -1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Tunnel, TargetThatWouldChangeTheRequestIsRefusedUnsent) {
  support::ConnectProxy proxy;
  for (const std::string& target :
       {std::string(), std::string("evil\r\nX-Injected: 1"), std::string("a b")}) {
    SCOPED_TRACE(target);
    CHttpSocket socket;
    socket.m_bUseProxy = TRUE;
    ASSERT_EQ(socket.Create(), 1);
    EXPECT_EQ(socket.Connect(kLoopback, proxy.port(), target, 80), 0);
    EXPECT_EQ(socket.GetStatusCode(), -1);
  }
  CHttpSocket bad_port;
  bad_port.m_bUseProxy = TRUE;
  ASSERT_EQ(bad_port.Create(), 1);
  EXPECT_EQ(bad_port.Connect(kLoopback, proxy.port(), "host", 0), 0);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
