// Blocking IPv4 TCP client sockets that another thread can abort at once.
//
// One thread owns a socket and makes every call except abort(). abort() may come from any
// thread at any time: it wakes a blocked connect, send or receive of the owner at once and makes
// them, and every later call, fail fast. The descriptor is guarded by a small lock so that
// abort() never touches a descriptor that close() has released (and the system may have handed
// out again).
//
// Sends never raise SIGPIPE (MSG_NOSIGNAL): a peer that has gone away is an ordinary failure.
// Nothing throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();  // closes
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // --- Owner thread only ---

  // Creates an IPv4 stream socket (closing any earlier one). False when the system refuses
  // (errno tells why) or when the socket has been aborted (errno ECANCELED).
  bool create();
  bool is_open() const { return fd_ >= 0; }

  // Resolves `host` (getaddrinfo, IPv4; names and dotted quads alike) and connects to its first
  // address on `port`. Waits as long as the system's own connect time-out, unless aborted.
  // False when the name does not resolve, the port is outside 1..65535, the connection fails or
  // the socket is aborted; the socket then stays open and unconnected.
  bool connect(const std::string& host, int port);

  // Sends all `size` bytes. False on any failure (peer gone, aborted); how much went out is then
  // unknown.
  bool send_all(const void* data, std::size_t size);

  // One recv of at most `size` bytes: the count received, 0 when the peer has closed, -1 on
  // error, receive time-out or abort. `peek` leaves the bytes in the socket (MSG_PEEK).
  long receive(void* buffer, std::size_t size);
  long peek(void* buffer, std::size_t size);

  // Bounds every later receive by `ms` clock milliseconds (platform/clock.h; 0: no bound).
  // False when there is no socket or the system refuses.
  bool set_receive_timeout(std::uint32_t ms);

  // Releases the socket. Always succeeds: on Linux a descriptor is released even when close
  // reports an error, so there is nothing to retry.
  void close();

  // --- Any thread ---

  // Aborts the socket for good: wakes the owner's blocked call and fails every later one.
  void abort();
  bool aborted() const { return aborted_.load(); }

  // --- Owner thread only: why the last failed call failed ---

  // The system's error number of the last failed create, connect, send or receive (ETIMEDOUT
  // or EAGAIN for a time-out, ECANCELED after abort); 0 when the name did not resolve.
  int last_error() const { return last_error_; }
  // getaddrinfo's code when the last connect failed to resolve the name; 0 otherwise.
  int resolve_error() const { return resolve_error_; }

 private:
  long receive_flags(void* buffer, std::size_t size, int flags);

  std::atomic<bool> aborted_{false};
  int last_error_ = 0;     // owner thread only
  int resolve_error_ = 0;  // owner thread only

  // Written by the owner under lock_; read by the owner without it and by abort() under it.
  mutable std::mutex lock_;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd that abort() signals to wake a waiting connect
};

}  // namespace platform
