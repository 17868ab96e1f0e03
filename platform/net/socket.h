// Blocking TCP client sockets, IPv4 and IPv6, that another thread can abort at once.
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
#include <functional>
#include <string>
#include <vector>

#include "platform/os/mutex.h"
#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();  // closes
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // --- Owner thread only ---

  // Readies the socket for connect (closing any earlier connection). The stream itself is made
  // by connect, once the address family is known. False when the system refuses (errno tells
  // why) or when the socket has been aborted (errno ECANCELED).
  bool create();
  bool is_open() const { return ready_; }

  // Resolves `host` (getaddrinfo for IPv4 and IPv6; a name, a dotted quad or an IPv6 literal
  // with or without brackets) and connects to one of its addresses on `port`. The addresses are
  // tried as happy eyeballs do: families alternating, the next attempt started 250 ms after the
  // last one (or at once when it fails) while the earlier ones go on, the first to connect wins.
  // The address that last won for the same host and port, in this process, is tried first. The
  // whole is bounded by the receive time-out when one is set, otherwise by the system's own
  // connect time-out per address; abort() ends it at once.
  // False when the name does not resolve, the port is outside 1..65535, no address connects or
  // the socket is aborted; the socket then stays ready and unconnected.
  bool connect(const std::string& host, int port);
  // Called by every later connect once the name has resolved, right before the first address
  // is dialled (not when the name does not resolve); on the owner thread. Empty: none.
  void set_resolved_hook(std::function<void()> hook) { resolved_hook_ = std::move(hook); }

  // The numeric address connected to ("127.0.0.1", "::1"); empty when not connected.
  const std::string& peer_address() const { return peer_; }

  // Sends all `size` bytes. False on any failure (peer gone, aborted); how much went out is then
  // unknown.
  bool send_all(const void* data, std::size_t size);

  // One recv of at most `size` bytes: the count received, 0 when the peer has closed, -1 on
  // error, receive time-out or abort. `peek` leaves the bytes in the socket (MSG_PEEK).
  long receive(void* buffer, std::size_t size);
  long peek(void* buffer, std::size_t size);
  // One recv that does not wait: as receive, and -2 when nothing has arrived.
  long receive_available(void* buffer, std::size_t size);
  // Waits at most `ms` clock milliseconds for a receive to have something to return (bytes, the
  // peer's close, an error or an abort). True when it has; false when the time passed first.
  bool wait_readable(std::uint32_t ms);

  // Bounds every later receive, and a later connect as a whole, by `ms` clock milliseconds
  // (platform/os/clock.h; 0: no bound). False when the socket is not ready or the system refuses.
  bool set_receive_timeout(std::uint32_t ms);
  std::uint32_t receive_timeout() const { return timeout_ms_; }

  // Keeps the window offered to the peer from now on at `bytes` at most (TCP_WINDOW_CLAMP), so
  // that a peer sending an open-ended body sends little past what will be read. False when there
  // is no connection or the system refuses.
  bool limit_receive_window(std::size_t bytes);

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
  // The owner's reads of the descriptors: it is their only writer, so it needs no lock to read.
  int owner_fd() const NO_THREAD_SAFETY_ANALYSIS { return fd_; }
  int owner_wake_fd() const NO_THREAD_SAFETY_ANALYSIS { return wake_fd_; }

  std::atomic<bool> aborted_{false};

  // Owner thread only.
  bool ready_ = false;
  int last_error_ = 0;
  int resolve_error_ = 0;
  std::uint32_t timeout_ms_ = 0;
  std::string peer_;
  std::function<void()> resolved_hook_;

  // Written by the owner under lock_; read by the owner without it (owner_fd()) and by abort()
  // under it.
  Mutex lock_;
  int fd_ GUARDED_BY(lock_) = -1;
  int wake_fd_ GUARDED_BY(lock_) = -1;  // eventfd that abort() signals to wake a waiting connect
};

}  // namespace QUENLO_PLATFORM_API
