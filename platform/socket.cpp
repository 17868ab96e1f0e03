#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/clock.h"

namespace platform {

namespace {

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// The first IPv4 address of `host`, in `out`. 0 on success, else getaddrinfo's code.
int resolve_ipv4(const std::string& host, int port, sockaddr_in& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (code != 0) return code;
  if (found == nullptr) return EAI_NONAME;
  int result = EAI_NONAME;
  if (found->ai_addr != nullptr && found->ai_addrlen >= sizeof(sockaddr_in)) {
    std::memcpy(&out, found->ai_addr, sizeof(sockaddr_in));
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    result = 0;
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

bool TcpSocket::create() {
  close();
  if (aborted_.load()) {
    errno = ECANCELED;
    last_error_ = ECANCELED;
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    last_error_ = errno;
    return false;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    last_error_ = saved;
    return false;
  }
  std::lock_guard lock(lock_);
  fd_ = fd;
  wake_fd_ = wake;
  // An abort that came since the check above found no descriptor; every call checks the flag
  // before it blocks, so it still fails at once.
  return true;
}

bool TcpSocket::connect(const std::string& host, int port) {
  resolve_error_ = 0;
  last_error_ = 0;
  if (fd_ < 0 || aborted_.load() || port < 1 || port > 65535) {
    last_error_ = aborted_.load() ? ECANCELED : (fd_ < 0 ? EBADF : EINVAL);
    return false;
  }
  sockaddr_in address{};
  resolve_error_ = resolve_ipv4(host, port, address);
  if (resolve_error_ != 0) return false;
  if (aborted_.load()) {
    last_error_ = ECANCELED;
    return false;
  }

  // Connect without blocking and wait on the socket and the wake descriptor together, so that
  // abort() ends the wait at once.
  if (!set_blocking(fd_, false)) {
    last_error_ = errno;
    return false;
  }
  bool connected = false;
  int error = 0;
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        error = ECANCELED;
        break;
      }
      if (fds[0].revents != 0) {
        socklen_t length = sizeof(error);
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        connected = error == 0;
        break;
      }
    }
  } else {
    error = errno;
  }
  if (!set_blocking(fd_, true)) {
    last_error_ = errno;
    return false;
  }
  if (connected && aborted_.load()) error = ECANCELED;
  last_error_ = error;
  return error == 0 && connected;
}

bool TcpSocket::send_all(const void* data, std::size_t size) {
  if (fd_ < 0 || aborted_.load()) {
    last_error_ = aborted_.load() ? ECANCELED : EBADF;
    return false;
  }
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0 || aborted_.load()) {
      last_error_ = aborted_.load() ? ECANCELED : (sent < 0 ? errno : EPIPE);
      return false;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

long TcpSocket::receive(void* buffer, std::size_t size) { return receive_flags(buffer, size, 0); }

long TcpSocket::peek(void* buffer, std::size_t size) {
  return receive_flags(buffer, size, MSG_PEEK);
}

long TcpSocket::receive_flags(void* buffer, std::size_t size, int flags) {
  if (fd_ < 0 || aborted_.load()) {
    last_error_ = aborted_.load() ? ECANCELED : EBADF;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, flags);
    if (n < 0 && errno == EINTR) continue;
    // A shutdown by abort() reads as an orderly close; report it as the failure it is.
    if (aborted_.load()) {
      last_error_ = ECANCELED;
      return -1;
    }
    if (n < 0) {
      last_error_ = errno;
      return -1;
    }
    return static_cast<long>(n);
  }
}

bool TcpSocket::set_receive_timeout(std::uint32_t ms) {
  if (fd_ < 0) return false;
  const auto real = real_duration(ms);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(real.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((real.count() % 1000) * 1000);
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

void TcpSocket::close() {
  std::lock_guard lock(lock_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
}

void TcpSocket::abort() {
  std::lock_guard lock(lock_);
  aborted_.store(true);
  // shutdown wakes a blocked send or recv; the eventfd wakes a connect in progress.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
  }
}

}  // namespace platform
