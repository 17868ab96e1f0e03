// Helpers shared by the HTTP client's tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/HttpGet.h"
#include "http/HttpSocket.h"

namespace http_test {

inline constexpr const char* kLoopback = "127.0.0.1";

// Builds a GET for `path` on 127.0.0.1:`port`, then creates, connects directly and sends.
// Returns SendRequest's result (0 when an earlier step failed).
inline int Get(CHttpSocket& socket, int port, const std::string& path, std::int32_t from = 0,
               std::int32_t to = 0) {
  if (socket.BuildRequest(kLoopback, path, from, to, port) < 0) return 0;
  if (!socket.Create()) return 0;
  if (!socket.Connect(kLoopback, port, kLoopback, port)) return 0;
  return socket.SendRequest();
}

// A proxy on 127.0.0.1:`port`, with the credentials that answer its challenge (none when empty).
inline ProxySettings LoopbackProxy(int port, std::string user = {}, std::string password = {}) {
  ProxySettings proxy;
  proxy.bUse = true;
  proxy.strHost = kLoopback;
  proxy.nPort = port;
  proxy.strUser = std::move(user);
  proxy.strPassword = std::move(password);
  return proxy;
}

// What Receive gives, in blocks of `block` bytes, until it returns 0 or less or `limit` bytes
// have come (a keep-alive server does not close after the body).
inline std::string ReceiveAll(CHttpSocket& socket, int block = 64 * 1024,
                              std::size_t limit = std::string::npos) {
  std::string body;
  std::vector<char> buffer(static_cast<std::size_t>(block));
  while (body.size() < limit) {
    const int n = socket.Receive(buffer.data(), block);
    if (n <= 0) break;
    body.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return body;
}

}  // namespace http_test
