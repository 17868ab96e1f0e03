// Basic authentication with a proxy: whether its challenge offers the Basic scheme, the
// credentials field that answers it, and which proxies took which answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os/mutex.h"

// True when a "Proxy-Authenticate" field of the reply header `block` offers the Basic scheme
// (any case). Any thread.
bool OffersBasicAuth(std::string_view block);

// "Basic " and the base64 of "user:password": the value of a Proxy-Authorization field. The
// result carries the password: the caller sends it to the proxy and keeps it nowhere else.
std::string BasicCredentials(std::string_view user, std::string_view password);

// The base64 form of `data` (RFC 4648, with padding).
std::string Base64(std::string_view data);

// Which proxies (host and port) opened a tunnel for which Basic answer after challenging it, so
// that later tunnels through the same proxy with the same answer send it at once instead of
// being refused with a 407 first. Held in memory only, never logged or stored; wiped when
// destroyed. A download keeps one for its own tunnels: the user and password it holds anyway,
// for as long as it runs. Any thread.
class ProxyAuthMemory {
 public:
  ProxyAuthMemory() = default;
  ~ProxyAuthMemory();
  ProxyAuthMemory(const ProxyAuthMemory&) = delete;
  ProxyAuthMemory& operator=(const ProxyAuthMemory&) = delete;

  // True when the proxy `host`:`port` (the host compared without regard to case) accepted
  // `answer`, a Proxy-Authorization value, and has not refused it since.
  bool Accepted(std::string_view host, int port, std::string_view answer) const;
  // Notes that the proxy `host`:`port` opened a tunnel for `answer`, in place of any answer
  // it took before.
  void Remember(std::string_view host, int port, std::string_view answer);
  // Forgets the answer of the proxy `host`:`port`: it refused the one sent at once.
  void Forget(std::string_view host, int port);

 private:
  struct Entry {
    std::string host;
    int port = 0;
    std::string answer;
  };

  mutable platform::Mutex lock_;
  std::vector<Entry> entries_ GUARDED_BY(lock_);
};
