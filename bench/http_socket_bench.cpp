// CHttpSocket on loopback: one GET from connect to the end of the header (for headers of
// several sizes), and the body rate with the engine's 64 KiB receives.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpSocket.h"

namespace {

// Answers every connection with `head` and `body`, then closes.
class FixedServer {
 public:
  FixedServer(std::string head, std::string body) : head_(std::move(head)), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FixedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string reply = head_ + body_;
      std::size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  std::string head_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Head(std::size_t padding, std::size_t body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) +
         "\r\nX-Padding: " + std::string(padding, 'p') + "\r\n\r\n";
}

void BM_GetToEndOfHeader(benchmark::State& state) {
  FixedServer server(Head(static_cast<std::size_t>(state.range(0)), 4096), std::string(4096, 'b'));
  for (auto _ : state) {
    CHttpSocket socket;
    socket.BuildRequest("127.0.0.1", "/file", 0, 0, server.port());
    socket.Create();
    socket.Connect("127.0.0.1", server.port(), "127.0.0.1", server.port());
    socket.SendRequest();
    if (socket.GetStatusCode() != 200) state.SkipWithError("no header");
  }
}
BENCHMARK(BM_GetToEndOfHeader)->Arg(100)->Arg(3000)->Arg(60000)->UseRealTime();

void BM_BodyWith64KiBReceives(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  FixedServer server(Head(100, size), std::string(size, 'b'));
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    CHttpSocket socket;
    socket.BuildRequest("127.0.0.1", "/file", 0, 0, server.port());
    socket.Create();
    socket.Connect("127.0.0.1", server.port(), "127.0.0.1", server.port());
    socket.SendRequest();
    std::size_t received = 0;
    for (;;) {
      const int n = socket.Receive(buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    if (received != size) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_BodyWith64KiBReceives)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
