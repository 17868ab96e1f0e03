// The Host field of a request to an https server: the port is left out only when it is the
// scheme's own.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpSocket.h"

namespace {

TEST(SecureRequest, HostNamesThePortUnlessItIsTheSchemesDefault) {
  const struct {
    bool secure;
    int port;
    const char* server;
    const char* host_line;
  } cases[] = {
      {true, 443, "example.test", "Host:example.test\r\n"},
      {true, 8443, "example.test", "Host:example.test:8443\r\n"},
      {true, 80, "example.test", "Host:example.test:80\r\n"},
      {false, 443, "example.test", "Host:example.test:443\r\n"},
      {false, 80, "example.test", "Host:example.test\r\n"},
      {true, 443, "[::1]", "Host:[::1]\r\n"},
      {false, 8080, "[::1]", "Host:[::1]:8080\r\n"},
  };
  for (const auto& c : cases) {
    CHttpSocket socket;
    socket.m_bSecure = c.secure ? TRUE : FALSE;
    ASSERT_GT(socket.BuildRequest(c.server, "/f", 0, 0, c.port), 0);
    EXPECT_NE(std::string(socket.GetRequest()).find(c.host_line), std::string::npos)
        << c.secure << " " << c.port << " " << socket.GetRequest();
  }
}

}  // namespace
