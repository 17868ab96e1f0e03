/*
 * Accepts proxy clients on the loopback listener and records each request head, then takes one of
 * four ways: a challenge, silence, the fixed reply alone, or the reply followed by a relay to the
 * target. serve reads the settings under lock_ and does no network work while holding it, so a
 * stalled client does not block requests() or the setters. The listener's stop signal ends both
 * the silent wait and the relay.
 */
#include "support/connect_proxy.h"

#include <poll.h>

namespace support {

namespace {

constexpr std::size_t kMaxRequestHead = 64 * 1024;

// "CONNECT host:port HTTP/1.1" → host and port; false when the line is not of that form.
bool parse_target(const std::string& head, std::string& host, int& port) {
  const std::string prefix = "CONNECT ";
  if (head.compare(0, prefix.size(), prefix) != 0) return false;
  const std::size_t end = head.find(' ', prefix.size());
  if (end == std::string::npos) return false;
  const std::string target = head.substr(prefix.size(), end - prefix.size());
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = target.substr(0, colon);
  port = 0;
  for (char c : target.substr(colon + 1)) {
    // Testing port before it grows keeps it at most 655359, so it cannot overflow an int. "70000"
    // passes the loop and is refused by the final range check, as is an empty port, which stays 0.
    if (c < '0' || c > '9' || port > 65535) return false;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port <= 65535;
}

}  // namespace

ConnectProxy::ConnectProxy(std::string reply, TunnelMode mode)
    : reply_(std::move(reply)),
      mode_(mode),
      listener_([this](Connection& client) { serve(client); }) {}

ConnectProxy::~ConnectProxy() { listener_.stop(); }

std::vector<std::string> ConnectProxy::requests() const {
  platform::MutexLock lock(lock_);
  return requests_;
}

void ConnectProxy::go_silent_after(std::size_t answered) {
  platform::MutexLock lock(lock_);
  answer_limit_ = answered;
}

void ConnectProxy::require_authorization(std::string value, std::string challenge) {
  platform::MutexLock lock(lock_);
  required_authorization_ = std::move(value);
  challenge_ = std::move(challenge);
}

void ConnectProxy::serve(Connection& client) {
  std::string head;
  if (!client.read_until("\r\n\r\n", kMaxRequestHead, head)) return;
  bool silent = false;
  std::string challenge;
  {
    platform::MutexLock lock(lock_);
    requests_.push_back(head);
    // The new request is already counted: on a new proxy with a limit of 1, the first compares 1 >
    // 1 and is answered, the second 2 > 1 and is not.
    silent = requests_.size() > answer_limit_;
    // The line breaks on both sides make this match a whole header line, so a longer value does
    // not pass.
    if (!required_authorization_.empty() &&
        head.find("\r\nProxy-Authorization: " + required_authorization_ + "\r\n") ==
            std::string::npos) {
      challenge = challenge_;
    }
  }
  if (!challenge.empty()) {
    if (client.write_all(challenge)) client.finish();
    return;
  }
  if (silent) {
    const Signal& stop = listener_.stop_signal();
    pollfd fds[1] = {{stop.fd(), POLLIN, 0}};
    while (!stop.is_set()) ::poll(fds, 1, -1);
    return;
  }

  std::string host;
  int port = 0;
  int upstream_fd = -1;
  if (mode_ == kTunnel && parse_target(head, host, port)) upstream_fd = dial(host, port);
  if (!client.write_all(reply_)) return;
  if (upstream_fd < 0) {
    client.finish();
    return;
  }

  Connection upstream(upstream_fd, listener_.stop_signal());
  // Bytes that arrived along with the head have left the socket, so poll would not report them;
  // they go ahead of the relay.
  if (!upstream.write_all(client.take_pending())) return;
  bool client_open = true;
  bool upstream_open = true;
  char buffer[64 * 1024];
  const Signal& stop = listener_.stop_signal();
  while ((client_open || upstream_open) && !stop.is_set()) {
    // A side that is done is left out, or its hang-up would wake every poll.
    pollfd fds[3] = {{client_open ? client.fd() : -1, POLLIN, 0},
                     {upstream_open ? upstream.fd() : -1, POLLIN, 0},
                     {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    if (client_open && fds[0].revents != 0) {
      const long n = client.read_some(buffer, sizeof(buffer));
      if (n > 0) {
        if (!upstream.write_all(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
      } else {
        client_open = false;
        // Only the writing side is shut, so the target can still send the rest of its answer.
        upstream.shutdown_write();
      }
    }
    if (upstream_open && fds[1].revents != 0) {
      const long n = upstream.read_some(buffer, sizeof(buffer));
      if (n > 0) {
        if (!client.write_all(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
      } else {
        upstream_open = false;
        client.shutdown_write();
      }
    }
  }
}

}  // namespace support
