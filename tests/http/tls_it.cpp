// The client over TLS against a real nginx: verification and its reasons, the body read through
// TLS byte-exact, and Abort and the receive time-out reaching a handshake or read that waits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "support/connect_proxy.h"
#include "support/temp_dir.h"
#include "support/tls_nginx.h"

namespace {

using namespace std::chrono_literals;

#define START_TLS_NGINX(name, ...)                     \
  support::TlsNginx name(__VA_ARGS__);                 \
  if (!name.installed()) GTEST_SKIP() << name.error(); \
  ASSERT_TRUE(name.ok()) << name.error()

// A loopback listener that never accepts and never answers: the system completes connections
// into its backlog, so a TLS handshake with it waits for a reply that never comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Connects a secure socket to `host`:`port` trusting `ca_file`; Connect's result.
int ConnectSecure(CHttpSocket& socket, const std::string& host, int port,
                  const std::string& ca_file) {
  socket.m_bSecure = TRUE;
  socket.m_strCaFile = ca_file;
  if (socket.Create() != 1) return -1;
  return socket.Connect(host, port, host, port);
}

TEST(Tls, VerifiesTheServerAndSaysWhyItRefuses) {
  support::TempDir www;
  START_TLS_NGINX(nginx, www.path(), support::ipv6_loopback_available());
  const std::string ca = nginx.ca_file();
  const struct {
    const char* name;
    std::string host;
    int port;
    std::string ca_file;
    const char* detail;  // empty: verified
  } cases[] = {
      {"name", "localhost", nginx.https_port(), ca, ""},
      {"IPv4 address", "127.0.0.1", nginx.https_port(), ca, ""},
      {"untrusted CA", "localhost", nginx.https_port(), "",
       "certificate verify failed: unable to get local issuer certificate"},
      {"wrong name", "localhost", nginx.other_port(), ca,
       "host name mismatch: other.test (URL host localhost)"},
      {"address not in the certificate", "127.0.0.1", nginx.other_port(), ca,
       "host name mismatch: other.test (URL host 127.0.0.1)"},
      {"expired", "localhost", nginx.expired_port(), ca,
       "certificate verify failed: certificate has expired"},
      {"unreadable CA file", "localhost", nginx.https_port(), www.file("none.pem"),
       "cannot use CA file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHttpSocket socket;
    const int connected = ConnectSecure(socket, c.host, c.port, c.ca_file);
    if (c.detail[0] == '\0') {
      EXPECT_EQ(connected, 1) << socket.GetErrorDetail();
      EXPECT_EQ(socket.GetErrorDetail(), "");
    } else {
      EXPECT_EQ(connected, 0);
      EXPECT_FALSE(socket.IsConnected());
      EXPECT_EQ(socket.GetErrorDetail().rfind(c.detail, 0), 0u) << socket.GetErrorDetail();
      EXPECT_EQ(socket.SendRequest(), 0);
      EXPECT_EQ(socket.GetStatusCode(), -1);
    }
  }
  if (support::ipv6_loopback_available()) {
    CHttpSocket socket;
    EXPECT_EQ(ConnectSecure(socket, "[::1]", nginx.https_port(), ca), 1) << socket.GetErrorDetail();
  }
}

TEST(Tls, ReadsHeaderAndBodyThroughTls) {
  support::TempDir www;
  const std::string data = support::pattern_bytes((2 << 20) + 5, 3);
  ASSERT_TRUE(support::write_file(www.file("f.bin"), data));
  START_TLS_NGINX(nginx, www.path());
  // Whole, and from a range; the small blocks read across TLS records.
  for (const std::int32_t from : {0, 1000001}) {
    SCOPED_TRACE(from);
    CHttpSocket socket;
    socket.m_bSecure = TRUE;
    ASSERT_GT(socket.BuildRequest("localhost", "/f.bin", from, 0, nginx.https_port()), 0);
    ASSERT_EQ(ConnectSecure(socket, "localhost", nginx.https_port(), nginx.ca_file()), 1)
        << socket.GetErrorDetail();
    ASSERT_EQ(socket.SendRequest(), 1);
    EXPECT_EQ(socket.GetStatusCode(), from > 0 ? 206 : 200);
    std::string length;
    socket.GetHeaderValue("Content-Length", length);
    EXPECT_EQ(length, std::to_string(data.size() - static_cast<std::size_t>(from)));
    const std::string body =
        http_test::ReceiveAll(socket, from > 0 ? 1000 : 256 * 1024, data.size() - from);
    EXPECT_TRUE(body == data.substr(static_cast<std::size_t>(from)));
  }
}

TEST(Tls, RunsInsideTheProxyTunnel) {
  support::TempDir www;
  const std::string data = support::pattern_bytes(300000, 5);
  ASSERT_TRUE(support::write_file(www.file("f.bin"), data));
  START_TLS_NGINX(nginx, www.path());
  support::ConnectProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n");
  CHttpSocket socket;
  socket.m_bSecure = TRUE;
  socket.m_bUseProxy = TRUE;
  socket.m_strCaFile = nginx.ca_file();
  ASSERT_GT(socket.BuildRequest("localhost", "/f.bin", 0, 0, nginx.https_port()), 0);
  ASSERT_EQ(socket.Create(), 1);
  ASSERT_EQ(socket.Connect("127.0.0.1", proxy.port(), "localhost", nginx.https_port()), 1)
      << socket.GetErrorDetail();
  ASSERT_EQ(socket.SendRequest(), 1);
  EXPECT_EQ(socket.GetStatusCode(), 200);
  EXPECT_TRUE(http_test::ReceiveAll(socket, 64 * 1024, data.size()) == data);
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests()[0].rfind(
                "CONNECT localhost:" + std::to_string(nginx.https_port()) + " HTTP/1.1\r\n", 0),
            0u);
}

TEST(Tls, AbortWakesAWaitingHandshakeAndRead) {
  support::TempDir www;
  START_TLS_NGINX(nginx, www.path());
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  {
    CHttpSocket socket;
    auto connecting = std::async(std::launch::async, [&] {
      return ConnectSecure(socket, "127.0.0.1", silent.port(), nginx.ca_file());
    });
    EXPECT_EQ(connecting.wait_for(300ms), std::future_status::timeout);  // the handshake waits
    socket.Abort();
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(connecting.get(), 0);
  }
  {
    // A connected stream with no request sent: nginx waits, and so does the read.
    CHttpSocket socket;
    ASSERT_EQ(ConnectSecure(socket, "localhost", nginx.https_port(), nginx.ca_file()), 1);
    auto reading = std::async(std::launch::async, [&] {
      char buffer[1024];
      return socket.Receive(buffer, sizeof(buffer));
    });
    EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout);
    socket.Abort();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), -1);
  }
}

TEST(Tls, TheReceiveTimeoutBoundsTheHandshake) {
  support::TempDir www;
  START_TLS_NGINX(nginx, www.path());
  SilentListener silent;
  CHttpSocket socket;
  socket.m_bSecure = TRUE;
  ASSERT_EQ(socket.Create(), 1);
  ASSERT_EQ(socket.SetTimeout(300), 1);
  auto connecting = std::async(std::launch::async, [&] {
    return socket.Connect("127.0.0.1", silent.port(), "127.0.0.1", silent.port());
  });
  ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(connecting.get(), 0);
  EXPECT_EQ(socket.GetErrorDetail(), "TLS handshake failed: timed out");
}

}  // namespace
