#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "platform/os/clock.h"
#include "platform/testing/faults.h"

namespace platform QUENLO_PLATFORM_API {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The wait before the next address is tried while the earlier attempts go on.
constexpr std::chrono::milliseconds kAttemptDelay{250};

Mutex g_resolver_lock;
testing::Resolver g_resolver GUARDED_BY(g_resolver_lock);

// "host port" → the numeric address that connected last, tried first next time.
Mutex g_reached_lock;
std::map<std::string, std::string> g_reached GUARDED_BY(g_reached_lock);

struct Candidate {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string numeric;
};

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

std::string numeric_host(const sockaddr* address, socklen_t length) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(address, length, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

// Appends the stream addresses of `node` on `port` to `out`, skipping ones already there.
// Returns getaddrinfo's code.
int add_addresses(const std::string& node, int port, int flags, std::vector<Candidate>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int code = ::getaddrinfo(node.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return code;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addr == nullptr ||
        a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Candidate candidate;
    std::memcpy(&candidate.address, a->ai_addr, a->ai_addrlen);
    candidate.length = a->ai_addrlen;
    candidate.numeric = numeric_host(a->ai_addr, a->ai_addrlen);
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Candidate& c) {
      return c.length == candidate.length &&
             std::memcmp(&c.address, &candidate.address, c.length) == 0;
    });
    if (!seen) out.push_back(candidate);
  }
  ::freeaddrinfo(found);
  return 0;
}

// The addresses of `host` in the order to try: the one reached last first, then the families
// alternating, starting with the resolver's first. When there is none, `code` is getaddrinfo's.
std::vector<Candidate> resolve(const std::string& host, int port, int& code) {
  std::vector<Candidate> found;
  std::vector<std::string> given;
  bool seam = false;
  {
    MutexLock lock(g_resolver_lock);
    if (g_resolver) seam = g_resolver(host, given);
  }
  code = EAI_NONAME;
  if (seam) {
    for (const std::string& address : given) {
      const int result = add_addresses(address, port, AI_NUMERICHOST, found);
      if (result != 0) code = result;
    }
  } else {
    code = add_addresses(host, port, 0, found);
  }
  if (found.empty()) {
    if (code == 0) code = EAI_NONAME;
    return found;
  }
  code = 0;

  std::vector<Candidate> first_family;
  std::vector<Candidate> other_family;
  const auto family = found.front().address.ss_family;
  for (Candidate& c : found) {
    (c.address.ss_family == family ? first_family : other_family).push_back(std::move(c));
  }
  std::vector<Candidate> ordered;
  for (std::size_t i = 0; i < std::max(first_family.size(), other_family.size()); ++i) {
    if (i < first_family.size()) ordered.push_back(std::move(first_family[i]));
    if (i < other_family.size()) ordered.push_back(std::move(other_family[i]));
  }

  std::string reached;
  {
    MutexLock lock(g_reached_lock);
    const auto it = g_reached.find(host + " " + std::to_string(port));
    if (it != g_reached.end()) reached = it->second;
  }
  const auto it = std::find_if(ordered.begin(), ordered.end(),
                               [&](const Candidate& c) { return c.numeric == reached; });
  if (it != ordered.end()) std::rotate(ordered.begin(), it, it + 1);
  return ordered;
}

std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

void testing::set_resolver(testing::Resolver resolver) {
  MutexLock lock(g_resolver_lock);
  g_resolver = std::move(resolver);
}

TcpSocket::~TcpSocket() { close(); }

bool TcpSocket::create() {
  close();
  if (aborted_.load()) {
    errno = ECANCELED;
    last_error_ = ECANCELED;
    return false;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    last_error_ = errno;
    return false;
  }
  MutexLock lock(lock_);
  wake_fd_ = wake;
  ready_ = true;
  // An abort that came since the check above is still seen: every call checks the flag before
  // it blocks.
  return true;
}

bool TcpSocket::connect(const std::string& host_text, int port) {
  resolve_error_ = 0;
  last_error_ = 0;
  if (!ready_ || aborted_.load() || port < 1 || port > 65535) {
    last_error_ = aborted_.load() ? ECANCELED : (!ready_ ? EBADF : EINVAL);
    return false;
  }
  if (owner_fd() >= 0) {
    MutexLock lock(lock_);
    ::close(fd_);
    fd_ = -1;
    peer_.clear();
  }
  const std::string host = strip_brackets(host_text);
  const std::vector<Candidate> candidates = resolve(host, port, resolve_error_);
  if (candidates.empty()) return false;
  if (aborted_.load()) {
    last_error_ = ECANCELED;
    return false;
  }
  if (resolved_hook_) resolved_hook_();

  struct Pending {
    int fd;
    std::size_t index;
  };
  std::vector<Pending> pending;
  const auto now0 = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (timeout_ms_ > 0) deadline = now0 + real_duration(timeout_ms_);
  auto next_start = now0;
  std::size_t next = 0;
  int winner = -1;
  std::size_t winner_index = 0;
  int last_error = ECONNREFUSED;

  while (winner < 0 && !aborted_.load()) {
    const auto now = SteadyClock::now();
    if (deadline && now >= *deadline) {
      last_error = ETIMEDOUT;
      break;
    }
    if (next < candidates.size() && (pending.empty() || now >= next_start)) {
      const Candidate& c = candidates[next];
      const int fd = ::socket(c.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last_error = errno;
        ++next;
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&c.address), c.length) == 0) {
        winner = fd;
        winner_index = next;
      } else if (errno == EINPROGRESS) {
        pending.push_back({fd, next});
        next_start = now + kAttemptDelay;
      } else {
        last_error = errno;
        ::close(fd);
      }
      ++next;
      continue;
    }
    if (pending.empty()) break;  // every address failed

    // Wait for an attempt to end, the next attempt's start, the deadline or an abort.
    auto until = next < candidates.size() ? next_start : SteadyClock::time_point::max();
    if (deadline) until = std::min(until, *deadline);
    int wait_ms = -1;
    if (until != SteadyClock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    std::vector<pollfd> fds;
    for (const Pending& p : pending) fds.push_back({p.fd, POLLOUT, 0});
    fds.push_back({owner_wake_fd(), POLLIN, 0});
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      last_error = errno;
      break;
    }
    if ((fds.back().revents & POLLIN) != 0) break;
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof(error);
      if (::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        if (winner < 0) {
          winner = pending[i].fd;
          winner_index = pending[i].index;
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
        continue;
      }
      last_error = error != 0 ? error : errno;
      ::close(pending[i].fd);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      next_start = SteadyClock::now();  // a failure starts the next address at once
    }
  }
  for (const Pending& p : pending) ::close(p.fd);

  if (winner >= 0 && !set_blocking(winner, true)) {
    last_error = errno;
    ::close(winner);
    winner = -1;
  }
  if (winner < 0) {
    last_error_ = aborted_.load() ? ECANCELED : last_error;
    errno = last_error_;
    return false;
  }
  {
    MutexLock lock(lock_);
    fd_ = winner;
  }
  if (aborted_.load()) {
    last_error_ = errno = ECANCELED;
    return false;
  }
  set_receive_timeout(timeout_ms_);
  peer_ = candidates[winner_index].numeric;
  {
    MutexLock lock(g_reached_lock);
    g_reached[host + " " + std::to_string(port)] = peer_;
  }
  return true;
}

bool TcpSocket::send_all(const void* data, std::size_t size) {
  const int fd = owner_fd();
  if (fd < 0 || aborted_.load()) {
    last_error_ = aborted_.load() ? ECANCELED : EBADF;
    return false;
  }
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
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

long TcpSocket::receive_available(void* buffer, std::size_t size) {
  const long n = receive_flags(buffer, size, MSG_DONTWAIT);
  return n < 0 && (last_error_ == EAGAIN || last_error_ == EWOULDBLOCK) ? -2 : n;
}

bool TcpSocket::wait_readable(std::uint32_t ms) {
  const int owner = owner_fd();
  if (owner < 0 || aborted_.load()) return true;
  const auto real = real_duration(ms);
  pollfd fd{owner, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&fd, 1, ms == 0 ? 0 : static_cast<int>(real.count()));
    if (n < 0 && errno == EINTR) continue;
    // A failed poll leaves the answer to the receive that follows.
    return n != 0;
  }
}

long TcpSocket::receive_flags(void* buffer, std::size_t size, int flags) {
  const int fd = owner_fd();
  if (fd < 0 || aborted_.load()) {
    last_error_ = aborted_.load() ? ECANCELED : EBADF;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, flags);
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
  if (!ready_) return false;
  timeout_ms_ = ms;
  const int fd = owner_fd();
  if (fd < 0) return true;
  timeval tv{};
  if (ms > 0) {
    const auto real = real_duration(ms);
    tv.tv_sec = static_cast<time_t>(real.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((real.count() % 1000) * 1000);
  }
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

bool TcpSocket::limit_receive_window(std::size_t bytes) {
  const int fd = owner_fd();
  if (fd < 0) return false;
  const int clamp = static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX));
  return ::setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof(clamp)) == 0;
}

void TcpSocket::close() {
  MutexLock lock(lock_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
  ready_ = false;
  timeout_ms_ = 0;
  peer_.clear();
}

void TcpSocket::abort() {
  MutexLock lock(lock_);
  aborted_.store(true);
  // shutdown wakes a blocked send or recv; the eventfd wakes a connect in progress.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
  }
}

}  // namespace QUENLO_PLATFORM_API
