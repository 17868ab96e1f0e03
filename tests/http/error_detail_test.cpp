// Why an attempt failed: the one-line detail for each way a connection, a tunnel or a reply
// can fail, against real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/loopback.h"

namespace {

using http_test::kLoopback;
using std::chrono::milliseconds;

// Provokes one failure at a time with loopback servers and proxies and compares the text that
// GetErrorDetail gives afterwards. DetailOfGet runs a whole GET on a fresh socket and returns that
// text, and the table in the first test calls it once per case; this helper writes the address the
// way the details do. The second test covers an abort, which needs its own order of calls. The
// servers must outlive the table, since the requests run while it is being built.
std::string Loopback(int port) { return std::string(kLoopback) + ":" + std::to_string(port); }

// Runs one GET for `path` on `server_port`, through the proxy at `proxy_port` when it is not 0,
// with a receive bound of `timeout_ms`; returns the detail afterwards.
std::string DetailOfGet(const std::string& host, int server_port, const std::string& path,
                        int proxy_port = 0, int timeout_ms = 0) {
  CHttpSocket socket;
  socket.m_bUseProxy = proxy_port != 0 ? TRUE : FALSE;
  socket.BuildRequest(host, path, 0, 0, server_port);
  // Matches none of the expected details, so a failed Create shows up as a failed case.
  if (socket.Create() == 0) return "create failed";
  // Has to follow Create, because a timeout cannot be set before there is a socket.
  if (timeout_ms > 0) socket.SetTimeout(timeout_ms);
  // The first address is where the TCP connection goes and the second is the server meant. They
  // differ only when a proxy stands between.
  const bool connected = proxy_port != 0
                             ? socket.Connect(kLoopback, proxy_port, host, server_port) == 1
                             : socket.Connect(host, server_port, host, server_port) == 1;
  if (connected) socket.SendRequest();
  // Asking for the status is what waits for the reply header, so a silent server, a cut header or
  // one that is too long fails here and leaves its detail. Only a reply with a status has a body
  // to read.
  if (socket.GetStatusCode() > 0) {
    char buffer[4096];
    // The body must be read to its end or to a failure, or a stall in it would go unnoticed and
    // StalledBody would find no detail.
    while (socket.Receive(buffer, sizeof buffer) > 0) {
    }
  }
  return socket.GetErrorDetail();
}

TEST(ErrorDetail, SaysWhyEachAttemptFailed) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/ok", support::Reply::ok("fine"));
  server.route("/silent", support::Reply::ok("x").stall(support::Stall::kBeforeHeader));
  server.route("/stalled-body", support::Reply::ok(std::string(1000, 'b'))
                                    .stall(support::Stall::kInBody, milliseconds(-1), 10));
  // The stream ends in the middle of a field name, so the empty line that closes a header never
  // comes.
  server.route("/cut", support::Reply::raw("HTTP/1.1 200 OK\r\nContent-Le"));
  // Goes 100 bytes past the limit, which the HeaderTooLong case expects to see reported as 65536.
  server.route("/huge-head", support::Reply::ok("x").pad_head_to(MAX_HEADER_LENGTH + 100));
  const support::RefusingPort refusing;
  const int closed_port = refusing.port();
  support::ConnectProxy tunnel;
  // The Via line is there to be left out: the expected detail quotes the proxy's status line and
  // nothing after it.
  support::ConnectProxy forbidding("HTTP/1.1 403 Forbidden\r\nVia: test\r\n\r\n",
                                   support::ConnectProxy::kNoTunnel);
  support::ConnectProxy silent_close("", support::ConnectProxy::kNoTunnel);

  const int port = server.port();
  struct Case {
    const char* name;
    std::string detail;
    std::string expected;  // the whole detail, or its start when `prefix`
    bool prefix = false;
  };
  // The GETs run here, one after another, as the array is filled; the loop below only compares.
  // Only the three stalling cases pass a bound, 200 ms, and without it they would not end. Once a
  // tunnel is open a timeout names the server and not the proxy, so SilentServer and
  // SilentServerThroughTunnel expect the same text.
  const Case cases[] = {
      {"Success", DetailOfGet(kLoopback, port, "/ok"), ""},
      {"UnknownHost", DetailOfGet("no-such-host.invalid", 80, "/"),
       "could not resolve host no-such-host.invalid: ", true},
      {"Refused", DetailOfGet(kLoopback, closed_port, "/"),
       "connection refused: " + Loopback(closed_port)},
      {"ProxyRefused", DetailOfGet(kLoopback, port, "/", closed_port),
       "connection refused: proxy " + Loopback(closed_port)},
      {"ProxyForbids", DetailOfGet(kLoopback, port, "/", forbidding.port()),
       "proxy " + Loopback(forbidding.port()) + " refused the tunnel to " + Loopback(port) +
           ": HTTP/1.1 403 Forbidden"},
      {"ProxyClosesWithoutAnswer", DetailOfGet(kLoopback, port, "/", silent_close.port()),
       "connection closed by proxy " + Loopback(silent_close.port()) +
           " before the end of the reply header"},
      {"SilentServer", DetailOfGet(kLoopback, port, "/silent", 0, 200),
       "timed out waiting for " + Loopback(port)},
      {"SilentServerThroughTunnel", DetailOfGet(kLoopback, port, "/silent", tunnel.port(), 200),
       "timed out waiting for " + Loopback(port)},
      {"StalledBody", DetailOfGet(kLoopback, port, "/stalled-body", 0, 200),
       "timed out waiting for " + Loopback(port)},
      {"HeaderCutShort", DetailOfGet(kLoopback, port, "/cut"),
       "connection closed by " + Loopback(port) + " before the end of the reply header"},
      {"HeaderTooLong", DetailOfGet(kLoopback, port, "/huge-head"),
       "reply header from " + Loopback(port) + " longer than 65536 bytes"},
  };
  server.release();
  for (const Case& c : cases) {
    // The resolver's own message differs between systems, so only the start is fixed, and the
    // check after it makes sure that some message follows.
    if (c.prefix) {
      EXPECT_EQ(c.detail.substr(0, c.expected.size()), c.expected) << c.name;
      EXPECT_GT(c.detail.size(), c.expected.size()) << c.name << ": the resolver's message";
    } else {
      EXPECT_EQ(c.detail, c.expected) << c.name;
    }
    // Holds for every case, including those that quote text received from a peer: the detail stays
    // on one line.
    EXPECT_EQ(c.detail.find('\n'), std::string::npos) << c.name;
  }
}

TEST(ErrorDetail, AnAbortedAttemptSaysSo) {
  support::HttpServer server;
  server.route("/silent", support::Reply::ok("x").stall(support::Stall::kBeforeHeader));
  CHttpSocket socket;
  ASSERT_EQ(socket.Create(), 1);
  ASSERT_EQ(socket.Connect(kLoopback, server.port(), kLoopback, server.port()), 1);
  // Comes after a successful Connect, so the failure of SendRequest below can only come from the
  // abort. Building a request needs no connection and may still be done afterwards.
  socket.Abort();
  socket.BuildRequest(kLoopback, "/silent", 0, 0, server.port());
  EXPECT_EQ(socket.SendRequest(), 0);
  EXPECT_EQ(socket.GetErrorDetail(), "aborted");
  server.release();
}

}  // namespace
