// The byte stream an HTTP client reads and writes: a TCP connection, plain or carrying TLS.
//
// Use: create; set_receive_timeout (optional; it bounds connect, the TLS handshake and every
// receive); connect; start_tls for an https server (directly after connect, or once a proxy's
// tunnel stands); send_all / receive / peek; close. The calls read and write the same way
// whether TLS runs or not.
//
// TLS is TLS 1.2 or later, with the server name sent (SNI) for names, the peer's chain verified
// against the system's trust store (honouring SSL_CERT_FILE and SSL_CERT_DIR; its hashed
// directory looked up as a chain needs it, in place of parsing its bundle file) plus an optional
// extra CA file, and the certificate checked against the host name, or against the address for
// an IP literal.
//
// Threads: one thread owns the stream and makes every call except abort(), which any thread may
// call at any time: it wakes a blocked connect, handshake, send or receive at once and fails it
// and every later call. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/net/socket.h"
#include "quenlo/export.h"

struct ssl_st;

namespace platform QUENLO_PLATFORM_API {

class ByteStream {
 public:
  ByteStream() = default;
  ~ByteStream();  // closes
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // --- Owner thread only ---

  // As TcpSocket's: ready for connect; false when the system refuses or after abort.
  bool create();
  bool is_open() const { return socket_.is_open(); }

  // As TcpSocket::connect. Plain until start_tls.
  bool connect(const std::string& host, int port);
  // As TcpSocket::set_resolved_hook.
  void set_resolved_hook(std::function<void()> hook) { socket_.set_resolved_hook(std::move(hook)); }
  const std::string& peer_address() const { return socket_.peer_address(); }

  // Runs the TLS handshake over the connection and verifies the server as `host` (a name, or
  // an IPv4 or IPv6 literal, brackets allowed). `ca_file`, when not empty, names a PEM file of
  // certificates trusted besides the system's. True when the connection is secure; false with
  // error_detail() saying why (for example "certificate verify failed: self-signed
  // certificate" or "host name mismatch: other.test (URL host localhost)"); the stream is then
  // unusable until close.
  bool start_tls(const std::string& host, const std::string& ca_file);
  bool secure() const { return ssl_ != nullptr; }

  // Why the last start_tls, or the last TLS receive or peek, failed in TLS itself (a record that
  // does not decrypt, a connection ended without close_notify); empty when nothing did, and
  // when the socket's own receive failed (last_error() then tells why).
  const std::string& error_detail() const { return detail_; }

  // As TcpSocket's, through TLS when it runs. A TLS receive may gather several records that
  // have already arrived, up to `size`; a TLS connection that ends without the server's
  // close_notify is an error (-1), since its end cannot be told from a cut.
  bool send_all(const void* data, std::size_t size);
  long receive(void* buffer, std::size_t size);
  long peek(void* buffer, std::size_t size);
  // As TcpSocket's; bytes already decrypted, and whole records already taken from the socket,
  // count as something to return.
  bool wait_readable(std::uint32_t ms);

  bool set_receive_timeout(std::uint32_t ms) { return socket_.set_receive_timeout(ms); }
  bool limit_receive_window(std::size_t bytes) { return socket_.limit_receive_window(bytes); }

  // Ends TLS (without waiting for the peer) and releases the socket.
  void close();

  // --- Any thread ---
  void abort() { socket_.abort(); }
  bool aborted() const { return socket_.aborted(); }

  // --- Owner thread: as TcpSocket's ---
  int last_error() const { return socket_.last_error(); }
  int resolve_error() const { return socket_.resolve_error(); }

 private:
  friend struct ByteStreamTransport;  // the TLS layer's reads and writes of socket_
  long tls_read(void* buffer, std::size_t size, bool peek);
  // True when a TLS receive would return at once: decrypted bytes are held, or a held record
  // decrypts (or fails) without waiting for the socket.
  bool record_ready();
  // After a read whose failure the caller does not report (`result` its return): keeps the
  // reason of a failure of the connection in held_failure_ and clears OpenSSL's error queue.
  // Returns SSL_get_error's code.
  int hold_failure(int result);

  TcpSocket socket_;
  ssl_st* ssl_ = nullptr;
  std::string detail_;
  bool gather_ = false;       // while set, the transport takes only bytes that have arrived
  std::string held_failure_;  // why a record failed where no caller reported it
  bool ended_ = false;        // the socket's receive has met the end of the connection
};

}  // namespace QUENLO_PLATFORM_API
