#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/tcp_bytes.h"

namespace support {

namespace {

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int poll_retry(pollfd* fds, nfds_t count, int timeout_ms) {
  for (;;) {
    const int n = ::poll(fds, count, timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

// --- Signal ---

Signal::Signal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Signal::~Signal() {
  if (fd_ >= 0) ::close(fd_);
}

void Signal::set() {
  set_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof(one));
}

// --- Connection ---

Connection::Connection(int fd, const Signal& stop) : fd_(fd), stop_(stop) {
  set_nonblocking(fd_);
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

Connection::~Connection() { close(); }

bool Connection::wait_ready(short events) {
  for (;;) {
    if (stop_.is_set()) return false;
    pollfd fds[2] = {{fd_, events, 0}, {stop_.fd(), POLLIN, 0}};
    if (poll_retry(fds, 2, -1) < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

long Connection::read_some(char* buffer, std::size_t size) {
  if (fd_ < 0) return -1;
  if (!pending_.empty()) {
    const std::size_t n = std::min(size, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_ready(POLLIN)) return -1;
  }
}

bool Connection::read_until(std::string_view terminator, std::size_t limit, std::string& out) {
  out.clear();
  std::string data = std::move(pending_);
  pending_.clear();
  char buffer[16 * 1024];
  for (;;) {
    const std::size_t at = data.find(terminator);
    if (at != std::string::npos) {
      const std::size_t end = at + terminator.size();
      out = data.substr(0, end);
      pending_ = data.substr(end);
      return true;
    }
    if (data.size() > limit) return false;
    const long n = read_some(buffer, sizeof(buffer));
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

bool Connection::write_all(std::string_view data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    if (stop_.is_set()) return false;
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(POLLOUT)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool Connection::pause(std::chrono::milliseconds duration, const Signal* also) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (stop_.is_set()) return false;
    if (also != nullptr && also->is_set()) return true;
    int timeout = -1;
    if (duration.count() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {also != nullptr ? also->fd() : -1, POLLIN, 0}};
    poll_retry(fds, 2, timeout);
  }
}

void Connection::finish(std::chrono::milliseconds linger) {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + linger;
  char buffer[4096];
  while (!stop_.is_set()) {
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    poll_retry(fds, 2, static_cast<int>(left.count()));
  }
  close();
}

void Connection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::close() {
  if (fd_ >= 0) {
    wire_sent_ = tcp_bytes_sent(fd_);
    ::close(fd_);
  }
  fd_ = -1;
}

std::int64_t Connection::wire_bytes_sent() const {
  return fd_ >= 0 ? tcp_bytes_sent(fd_) : wire_sent_;
}

// --- dial ---

int dial(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

int bind_loopback(int fd, int backlog) {
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// --- RefusingPort ---

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No SO_REUSEADDR: a listener that sets it may not share the port with this socket either.
  port_ = bind_loopback(fd_, -1);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

// --- LoopbackListener ---

LoopbackListener::LoopbackListener(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return;
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  port_ = bind_loopback(listen_fd_, 128);
  if (port_ == 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  accept_thread_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::stop() {
  stop_.set();
  if (accept_thread_.joinable()) accept_thread_.join();
  reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void LoopbackListener::accept_loop() {
  while (!stop_.is_set()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (poll_retry(fds, 2, -1) < 0 || fds[1].revents != 0) break;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reap(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    active_.fetch_add(1);
    platform::MutexLock lock(workers_lock_);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                {
                                  Connection connection(fd, stop_);
                                  handler_(connection);
                                }
                                active_.fetch_sub(1);
                                done->store(true);
                              }),
                              done});
  }
}

void LoopbackListener::reap(bool all) {
  std::list<Worker> finished;
  {
    platform::MutexLock lock(workers_lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (Worker& w : finished) w.thread.join();
}

}  // namespace support
