// A scripted HTTP proxy on 127.0.0.1 that answers CONNECT requests with the reply the test
// gives, and optionally opens the tunnel.
//
//   support::ConnectProxy proxy;  // "HTTP/1.0 200 Connection established", then relays
//   support::ConnectProxy refusing("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
//                                  support::ConnectProxy::kNoTunnel);
//   ... client.Connect("127.0.0.1", proxy.port(), "127.0.0.1", server.port()) ...
//   EXPECT_EQ(proxy.requests()[0], "CONNECT 127.0.0.1:...");
//
// With a tunnel, the proxy dials the host and port named in the request line and relays bytes
// both ways until both sides are done. Each connection is served on its own thread; the
// destructor stops them all. Members may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/os/mutex.h"
#include "support/loopback.h"

namespace support {

class ConnectProxy {
 public:
  enum TunnelMode { kTunnel, kNoTunnel };

  static constexpr const char* kEstablished10 = "HTTP/1.0 200 Connection established\r\n\r\n";
  static constexpr const char* kEstablished11 = "HTTP/1.1 200 Connection established\r\n\r\n";

  // Answers every request with `reply` (sent verbatim). With kTunnel it then relays to the
  // requested target; with kNoTunnel it closes after the reply.
  explicit ConnectProxy(std::string reply = kEstablished10, TunnelMode mode = kTunnel);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  bool ok() const { return listener_.ok(); }
  int port() const { return listener_.port(); }

  // Every request head received (up to and including the empty line), in order.
  std::vector<std::string> requests() const;

  // Answers only the first `answered` requests from now on; later ones are read and recorded,
  // then get no byte back, their connections held open until the proxy is destroyed.
  void go_silent_after(std::size_t answered);

  // From now on a request whose "Proxy-Authorization" is not exactly `value` (for example
  // "Basic YWxpY2U6c2VjcmV0") gets `challenge` and the connection is closed.
  void require_authorization(std::string value, std::string challenge =
                                                    "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                    "Proxy-Authenticate: Basic realm=\"test\"\r\n"
                                                    "Content-Length: 0\r\n\r\n");

 private:
  void serve(Connection& client);

  const std::string reply_;
  const TunnelMode mode_;
  mutable platform::Mutex lock_;
  std::vector<std::string> requests_ GUARDED_BY(lock_);
  std::size_t answer_limit_ GUARDED_BY(lock_) = static_cast<std::size_t>(-1);
  std::string required_authorization_ GUARDED_BY(lock_);  // empty: none
  std::string challenge_ GUARDED_BY(lock_);
  LoopbackListener listener_;  // last: stopped first
};

}  // namespace support
