// The client over TLS against a real nginx: verification and its reasons, the body read through
// TLS byte-exact, and Abort and the receive time-out reaching a handshake or read that waits.
// A scripted TLS server of the test's own sends records of chosen sizes where nginx's framing
// would not show a fault.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "support/connect_proxy.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/tls_nginx.h"

namespace {

using namespace std::chrono_literals;

// A loopback listener that never accepts and never answers: the system completes connections
// into its backlog, so a TLS handshake with it waits for a reply that never comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = support::bind_loopback(fd_, 16);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Serves one TLS connection on loopback with a certificate pair: reads the request up to its
// empty line, sends each of `records` with a write of its own (one TLS record each), then `raw`
// straight to the socket (bytes that are no record of this session), then keeps the connection
// open, as a keep-alive server does, until destroyed; with `cut`, ends its side of the
// connection instead, without TLS's close_notify.
class ScriptedTlsServer {
 public:
  ScriptedTlsServer(const std::string& certificate, const std::string& key,
                    std::vector<std::string> records, std::string raw = {}, bool cut = false)
      : records_(std::move(records)), raw_(std::move(raw)), cut_(cut) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = support::bind_loopback(listen_fd_, 1);
    if (port_ == 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedTlsServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    const int connection = connection_fd_.load();
    if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(context_);
  }
  int port() const { return port_; }
  // Waits until every record has been written; false when the connection failed first.
  bool WaitSent() { return sent_.get_future().get(); }

 private:
  void Serve() {
    // A client gone early fails a write here instead of raising SIGPIPE in the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    bool sent = false;
    if (fd >= 0) {
      connection_fd_ = fd;
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      std::string request;
      char buffer[4096];
      if (SSL_accept(ssl) == 1) {
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buffer, sizeof(buffer));
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        sent = request.find("\r\n\r\n") != std::string::npos;
        for (const std::string& record : records_) {
          if (!sent) break;
          sent = SSL_write(ssl, record.data(), static_cast<int>(record.size())) ==
                 static_cast<int>(record.size());
        }
        if (sent && !raw_.empty()) {
          sent = ::send(fd, raw_.data(), raw_.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(raw_.size());
        }
        if (sent && cut_) ::shutdown(fd, SHUT_WR);
      }
      sent_.set_value(sent);
      // Idle until the client or the destructor ends the connection.
      while (SSL_read(ssl, buffer, sizeof(buffer)) > 0) {
      }
      SSL_free(ssl);
      connection_fd_ = -1;
      ::close(fd);
    } else {
      sent_.set_value(false);
    }
  }

  std::vector<std::string> records_;
  std::string raw_;
  bool cut_;
  SSL_CTX* context_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connection_fd_{-1};
  std::promise<bool> sent_;
  std::thread thread_;
};

// Connects a secure socket to `host`:`port` trusting `ca_file`; Connect's result.
int ConnectSecure(CHttpSocket& socket, const std::string& host, int port,
                  const std::string& ca_file) {
  socket.m_bSecure = TRUE;
  socket.m_strCaFile = ca_file;
  if (socket.Create() != 1) return -1;
  return socket.Connect(host, port, host, port);
}

// Connects a secure socket to `server` trusting `nginx`'s CA, sends its request, lets loopback
// deliver everything the server has scripted, then reads the first `first_size` body bytes.
void ReadFirstBodyBytes(CHttpSocket& socket, ScriptedTlsServer& server,
                        const support::TlsNginx& nginx, std::size_t first_size) {
  ASSERT_NE(server.port(), 0);
  ASSERT_GT(socket.BuildRequest("localhost", "/f", 0, 0, server.port()), 0);
  ASSERT_EQ(ConnectSecure(socket, "localhost", server.port(), nginx.ca_file()), 1)
      << socket.GetErrorDetail();
  ASSERT_EQ(socket.SendRequest(), 1);
  ASSERT_EQ(socket.GetStatusCode(), 200);
  ASSERT_TRUE(server.WaitSent());
  std::this_thread::sleep_for(100ms);  // loopback has delivered every record by then
  std::vector<char> buffer(first_size);
  ASSERT_EQ(socket.Receive(buffer.data(), static_cast<int>(buffer.size())),
            static_cast<int>(first_size));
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

TEST(Tls, AServerThatClosesDuringTheHandshakeIsSaidToHaveClosed) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = support::bind_loopback(listener, 1);
  ASSERT_NE(port, 0);
  std::thread closer([listener] { ::close(::accept(listener, nullptr, nullptr)); });
  CHttpSocket socket;
  socket.m_bSecure = TRUE;
  ASSERT_EQ(socket.Create(), 1);
  EXPECT_EQ(socket.Connect("127.0.0.1", port, "127.0.0.1", port), 0);
  EXPECT_EQ(socket.GetErrorDetail(), "TLS handshake failed: connection closed by the server");
  closer.join();
  ::close(listener);
}

TEST(Tls, RecordsAlreadyTakenFromTheSocketCountAsDataWaiting) {
  support::TempDir www;
  START_TLS_NGINX(nginx, www.path());
  // The header and a first body record, then two records that arrive with it: reading ahead
  // takes all of them from the socket at once, which is then empty.
  const std::string first(1000, 'a');
  const std::string second(3000, 'b');
  const std::string third(500, 'c');
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(first.size() + second.size() + third.size()) +
                             "\r\n\r\n";
  ScriptedTlsServer server(nginx.server_certificate(), nginx.server_key(),
                           {header + first, second, third});
  CHttpSocket socket;
  ASSERT_NO_FATAL_FAILURE(ReadFirstBodyBytes(socket, server, nginx, first.size()));
  // The rest is here: the wait ends at once instead of lasting until its time is up.
  EXPECT_TRUE(socket.WaitForData(5000));
  EXPECT_TRUE(http_test::ReceiveAll(socket, 64 * 1024, second.size() + third.size()) ==
              second + third);
}

TEST(Tls, ABodyThatFailsInTlsSaysWhy) {
  support::TempDir www;
  START_TLS_NGINX(nginx, www.path());
  // After the first body record: an application data record that no key of the session made,
  // or the server's end of the connection without close_notify.
  std::string forged("\x17\x03\x03\x00\x40", 5);
  forged += std::string(64, '\x5a');
  const struct {
    const char* name;
    std::string raw;
    bool cut;
    const char* reason;
  } cases[] = {
      {"forged record", forged, false, "decryption failed or bad record mac"},
      {"cut without close_notify", "", true, "unexpected eof while reading"},
  };
  const std::string first(1000, 'a');
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTlsServer server(nginx.server_certificate(), nginx.server_key(), {header + first},
                             c.raw, c.cut);
    CHttpSocket socket;
    ASSERT_NO_FATAL_FAILURE(ReadFirstBodyBytes(socket, server, nginx, first.size()));
    std::vector<char> buffer(first.size());
    // What failed is here already, so the wait ends at once; the receive fails and says why.
    EXPECT_TRUE(socket.WaitForData(5000));
    EXPECT_EQ(socket.Receive(buffer.data(), static_cast<int>(buffer.size())), -1);
    EXPECT_EQ(socket.GetErrorDetail(), std::string("TLS read failed: ") + c.reason +
                                           " (from localhost:" + std::to_string(server.port()) +
                                           ")");
  }
}

}  // namespace
