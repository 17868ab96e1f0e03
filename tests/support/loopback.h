// Building blocks of the scripted servers: a listener on 127.0.0.1 that serves every connection
// on a thread of its own, and a connection whose every wait ends at once when the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/os/mutex.h"

namespace support {

// A flag that poll() can wait on: once set, it stays set. Any thread.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void set();
  bool is_set() const { return set_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> set_{false};
};

// One accepted (or dialled) connection, non-blocking underneath; used by one thread. Every
// wait also ends when `stop` is set, and then the call fails.
class Connection {
 public:
  Connection(int fd, const Signal& stop);
  ~Connection();  // closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // Reads until `terminator` has arrived, into `out` (terminator included); bytes after it are
  // kept for the next read. False when the peer closes first, `limit` bytes pass, or stopped.
  bool read_until(std::string_view terminator, std::size_t limit, std::string& out);
  // Waits for and reads at most `size` bytes: the count, 0 at the peer's close, -1 on error
  // or stop.
  long read_some(char* buffer, std::size_t size);
  // Writes all of `data`. False when the peer has gone or stopped.
  bool write_all(std::string_view data);
  // Waits `duration` (negative: without bound) or until `also` (a Signal, may be null) is set.
  // False when stopped.
  bool pause(std::chrono::milliseconds duration, const Signal* also);
  // Ends our direction, reads and drops what the peer still sends until it closes (at most
  // `linger`), then closes: the peer gets every byte we sent, never a reset.
  void finish(std::chrono::milliseconds linger = std::chrono::milliseconds(2000));
  // Closes at once.
  void close();
  // Bytes sent on the connection as TCP counts them (retransmissions included), up to its close.
  std::int64_t wire_bytes_sent() const;
  // Hands over what read_until read past its terminator.
  std::string take_pending() { return std::exchange(pending_, {}); }
  // Ends our direction of the stream.
  void shutdown_write();

 private:
  // Waits until fd_ is ready for `events`; false when stopped or on error.
  bool wait_ready(short events);

  int fd_;
  const Signal& stop_;
  std::string pending_;         // read past a terminator
  std::int64_t wire_sent_ = 0;  // as TCP counted when the connection closed
};

// Dials 127.0.0.1:`port` (or `host`:`port`); -1 on failure. The descriptor is blocking.
int dial(const std::string& host, int port);

// Binds `fd`, a new IPv4 stream socket, to 127.0.0.1 on a port the system picks, then listens
// with `backlog` unless it is negative. The port; 0 on failure (`fd` stays the caller's to close).
int bind_loopback(int fd, int backlog);

// A port of 127.0.0.1 that refuses every connection for as long as the object lives: a socket
// bound to it but never listening holds it, so no other test can start listening there
// meanwhile (a port merely found free and let go can be taken by a test running beside).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // The port; 0 when no socket could be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Listens on 127.0.0.1 on an ephemeral port and calls `handler` on a new thread for every
// connection. The destructor (or stop()) sets the stop signal, which ends every wait of the
// handlers' connections, and joins every thread.
class LoopbackListener {
 public:
  using Handler = std::function<void(Connection&)>;

  explicit LoopbackListener(Handler handler);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const Signal& stop_signal() const { return stop_; }
  // Connections being served now.
  int active_connections() const { return active_.load(); }
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop();
  void reap(bool all);

  Handler handler_;
  Signal stop_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> active_{0};
  std::thread accept_thread_;
  platform::Mutex workers_lock_;
  std::list<Worker> workers_ GUARDED_BY(workers_lock_);
};

}  // namespace support
