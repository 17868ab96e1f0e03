// Connecting to a host with several addresses: the next address raced when one does not answer,
// the address reached last tried first, failures, the receive time-out over the whole connect,
// and abort. Names resolve through the test resolver, so no system configuration is touched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>

#include "platform/net/socket.h"
#include "platform/testing/faults.h"
#include "support/unanswered_address.h"

namespace {

using namespace std::chrono_literals;

// A listener on `address`:`port` (0: any port) that the system completes connections for.
class Listener {
 public:
  Listener(const char* address, int port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage where{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&where);
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, address, &six->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&where);
      four->sin_family = AF_INET;
      four->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address, &four->sin_addr);
      length = sizeof(sockaddr_in);
    }
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&where), length) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length) == 0) {
      port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SocketConnect : public ::testing::Test {
 protected:
  // Names resolve to the addresses set here; other names go to getaddrinfo.
  void SetUp() override {
    platform::testing::set_resolver([this](const std::string& host, std::vector<std::string>& out) {
      const auto it = names_.find(host);
      if (it == names_.end()) return false;
      out = it->second;
      return true;
    });
  }
  void TearDown() override { platform::testing::set_resolver({}); }

  std::map<std::string, std::vector<std::string>> names_;  // set before connecting
};

TEST_F(SocketConnect, RacesTheNextAddressWhenOneDoesNotAnswer) {
  Listener good("127.0.0.1", 0);
  ASSERT_NE(good.port(), 0);
  support::UnansweredAddress dead("127.0.0.2", good.port());
  ASSERT_TRUE(dead.ok());
  names_["two.test"] = {"127.0.0.2", "127.0.0.1"};
  platform::TcpSocket socket;
  ASSERT_TRUE(socket.create());
  ASSERT_TRUE(socket.set_receive_timeout(20000));
  EXPECT_TRUE(socket.connect("two.test", good.port())) << socket.last_error();
  EXPECT_EQ(socket.peer_address(), "127.0.0.1");
}

TEST_F(SocketConnect, TriesTheAddressReachedLastFirst) {
  Listener first("127.0.0.1", 0);
  Listener second("127.0.0.3", first.port());
  ASSERT_NE(second.port(), 0);
  const int port = first.port();
  const auto peer_of = [&](const std::string& host) {
    platform::TcpSocket socket;
    EXPECT_TRUE(socket.create());
    EXPECT_TRUE(socket.connect(host, port));
    return socket.peer_address();
  };
  names_["pair.test"] = {"127.0.0.3"};
  EXPECT_EQ(peer_of("pair.test"), "127.0.0.3");
  names_["pair.test"] = {"127.0.0.1", "127.0.0.3"};
  EXPECT_EQ(peer_of("pair.test"), "127.0.0.3");
  // Another name keeps its own order.
  names_["other-pair.test"] = {"127.0.0.1", "127.0.0.3"};
  EXPECT_EQ(peer_of("other-pair.test"), "127.0.0.1");
}

TEST_F(SocketConnect, ReachesIpv6LiteralsAndNamesWithBothFamilies) {
  Listener six("::1", 0, AF_INET6);
  if (six.port() == 0) GTEST_SKIP() << "IPv6 loopback [::1] is unavailable";
  for (const char* host : {"[::1]", "::1"}) {
    platform::TcpSocket socket;
    ASSERT_TRUE(socket.create());
    EXPECT_TRUE(socket.connect(host, six.port())) << host;
    EXPECT_EQ(socket.peer_address(), "::1");
  }
  // Nobody listens on 127.0.0.1 at that port: the refused IPv4 address gives way at once.
  names_["dual.test"] = {"127.0.0.1", "::1"};
  platform::TcpSocket socket;
  ASSERT_TRUE(socket.create());
  EXPECT_TRUE(socket.connect("dual.test", six.port()));
  EXPECT_EQ(socket.peer_address(), "::1");
}

TEST_F(SocketConnect, FailuresSayWhy) {
  int closed_port = 0;
  {
    Listener gone("127.0.0.1", 0);
    closed_port = gone.port();
  }
  names_["refusing.test"] = {"127.0.0.1", "127.0.0.4"};
  platform::TcpSocket refused;
  ASSERT_TRUE(refused.create());
  EXPECT_FALSE(refused.connect("refusing.test", closed_port));
  EXPECT_EQ(refused.last_error(), ECONNREFUSED);
  EXPECT_EQ(refused.peer_address(), "");

  platform::TcpSocket unknown;
  ASSERT_TRUE(unknown.create());
  EXPECT_FALSE(unknown.connect("no-such-host.invalid", 80));
  EXPECT_NE(unknown.resolve_error(), 0);
}

TEST_F(SocketConnect, TheReceiveTimeoutBoundsTheWholeConnect) {
  support::UnansweredAddress dead_a("127.0.0.2", 0);
  ASSERT_TRUE(dead_a.ok());
  support::UnansweredAddress dead_b("127.0.0.5", dead_a.port());
  ASSERT_TRUE(dead_b.ok());
  names_["down.test"] = {"127.0.0.2", "127.0.0.5"};
  platform::TcpSocket socket;
  ASSERT_TRUE(socket.create());
  ASSERT_TRUE(socket.set_receive_timeout(600));
  auto connecting =
      std::async(std::launch::async, [&] { return socket.connect("down.test", dead_a.port()); });
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  EXPECT_EQ(socket.last_error(), ETIMEDOUT);
}

TEST_F(SocketConnect, AbortWakesAConnectThatWaits) {
  support::UnansweredAddress dead("127.0.0.2", 0);
  ASSERT_TRUE(dead.ok());
  platform::TcpSocket socket;
  ASSERT_TRUE(socket.create());
  auto connecting =
      std::async(std::launch::async, [&] { return socket.connect("127.0.0.2", dead.port()); });
  EXPECT_EQ(connecting.wait_for(300ms), std::future_status::timeout);
  socket.abort();
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  EXPECT_EQ(socket.last_error(), ECANCELED);
}

}  // namespace
