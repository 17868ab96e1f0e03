// IPv6 literals in what the client sends: the Host field and the tunnel target keep the
// address's brackets, so the port after them cannot be read as part of the address.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpSocket.h"
#include "support/connect_proxy.h"

namespace {

TEST(Ipv6Literal, TheTunnelTargetKeepsTheBrackets) {
  support::ConnectProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  CHttpSocket socket;
  socket.m_bUseProxy = TRUE;
  ASSERT_GT(socket.BuildRequest("[::1]", "/f", 0, 0, 8080), 0);
  EXPECT_NE(std::string(socket.GetRequest()).find("Host:[::1]:8080\r\n"), std::string::npos);
  ASSERT_EQ(socket.Create(), 1);
  EXPECT_EQ(socket.Connect("127.0.0.1", proxy.port(), "[::1]", 8080), 0);  // refused
  EXPECT_EQ(socket.GetStatusCode(), 403);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].rfind("CONNECT [::1]:8080 HTTP/1.1\r\n", 0), 0u)
      << proxy.requests()[0];
}

}  // namespace
