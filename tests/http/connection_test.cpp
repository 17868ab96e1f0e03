// The connection: create, connect, receive and close in every state, a peer that has gone,
// and Abort from another thread waking each blocking step.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "platform/drawing/message_box.h"
#include "platform/net/socket.h"
#include "support/http_server.h"
#include "support/loopback.h"

namespace {

using http_test::Get;
using http_test::kLoopback;
using std::chrono::milliseconds;

// Drives CHttpSocket, and once a raw platform::TcpSocket, against loopback peers that refuse,
// close, reset or stall, and checks what each call returns in each state. An exchange runs in the
// order Create, Connect, SendRequest, Receive, with BuildRequest somewhere before the send; a step
// taken without its predecessor gives 0, and a status that never came reads as -1. Abort is the
// one call made while another thread uses the object, and it ends the object for good. The message
// box handler, the descriptor limit and the SIGPIPE action belong to the whole process, so the
// tests that change them put them back.
TEST(Connection, NewObjectClosesAndReceivesNothing) {
  CHttpSocket socket;
  EXPECT_EQ(socket.Close(), 1);
  char buffer[16];
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(socket.SendRequest(), 0);
  EXPECT_EQ(socket.GetStatusCode(), -1);
  EXPECT_EQ(socket.SetTimeout(100), 0);  // no socket yet
}

TEST(Connection, FailedConnectLeavesAnUnconnectedObject) {
  // Stays in scope for the whole test, because both the Refused case and the last check connect to
  // its port.
  const support::RefusingPort refusing;
  const int closed_port = refusing.port();
  struct Case {
    const char* name;
    std::string host;
    int port;
  };
  // Each case fails for its own reason: no host, a name that does not resolve, a port nobody
  // accepts on, and 70000, which is above 65535, the largest TCP port. All four must leave the
  // same state behind.
  const Case cases[] = {{"EmptyHost", "", 80},
                        {"UnknownName", "no-such-host.invalid", 80},
                        {"Refused", kLoopback, closed_port},
                        {"PortOutOfRange", kLoopback, 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHttpSocket socket;
    // Asserted so that the 0 from Connect below is due to the address and not to a missing socket.
    ASSERT_EQ(socket.Create(), 1);
    EXPECT_EQ(socket.Connect(c.host, c.port, c.host, c.port), 0);
    EXPECT_FALSE(socket.IsConnected());
    char buffer[16];
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(socket.SendRequest(), 0);
    EXPECT_EQ(socket.GetStatusCode(), -1);
  }
  // Without Create there is no socket to connect, and Connect must report that as an ordinary
  // failure.
  CHttpSocket never_created;
  EXPECT_EQ(never_created.Connect(kLoopback, closed_port, kLoopback, closed_port), 0);
}

// The first Receive takes the 5 bytes of "hello", the second meets the end of the stream and
// returns 0, and that also turns IsConnected false. Later calls keep giving 0, before and after
// Close, so a read loop may safely ask once too often.
TEST(Connection, ReceiveAfterThePeerClosedReturnsZeroForGood) {
  support::HttpServer server;
  server.route("/", support::Reply::ok("hello"));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  char buffer[64];
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 0);
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(socket.Close(), 1);
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 0);
}

// A null buffer or a size of 0 gives -1, which keeps a bad argument apart from the 0 that means
// the end of data. The stream is untouched: all 5 bytes still come afterwards.
TEST(Connection, ReceiveRefusesABadBufferWithoutClosing) {
  support::HttpServer server;
  server.route("/", support::Reply::ok("hello"));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  char buffer[64];
  EXPECT_EQ(socket.Receive(nullptr, 64), -1);
  EXPECT_EQ(socket.Receive(buffer, 0), -1);
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 5);
}

TEST(Connection, ReceiveTakesAtMostTheSizeGiven) {
  support::HttpServer server;
  server.route("/", support::Reply::ok(std::string(5000, 'z')));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  ASSERT_TRUE(server.wait_for_requests(1));
  std::this_thread::sleep_for(milliseconds(50));  // let the whole body arrive
  // Larger than the 100 asked for next, so only the size argument can limit that read; the other
  // 4900 of the 5000 bytes must still come.
  char buffer[4096];
  EXPECT_EQ(socket.Receive(buffer, 100), 100);
  EXPECT_EQ(http_test::ReceiveAll(socket).size(), 4900u);
}

TEST(Connection, CreateFailureShowsTheMessageBox) {
  std::vector<std::string> shown;
  platform::set_message_box_handler(
      [&](const std::string& text, const std::string& caption, unsigned flags) {
        shown.push_back(text + "|" + caption + "|" + std::to_string(flags));
      });
  CHttpSocket socket;
  socket.Close();  // first use before descriptors run out (sanitizers' own checks need some)
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The limit is one above the highest descriptor number allowed, so 3 leaves only 0, 1 and 2, the
  // standard streams. Descriptors that are already open keep working.
  low.rlim_cur = 3;  // no new descriptor can be had
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The result is kept and checked only after the limit is back: an assertion that returned from
  // here would leave the tests that follow without descriptors.
  const int created = socket.Create();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The handler holds a reference to the local `shown`, so it must be gone before the test
  // returns.
  platform::set_message_box_handler({});

  EXPECT_EQ(created, 0);
  ASSERT_EQ(shown.size(), 1u);
  // Text, caption and flags were joined with bars by the handler, so one comparison covers all
  // three.
  EXPECT_EQ(shown[0], "socket\xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96\xE5\xA4\xB1\xE8\xB4\xA5!|Pemu|" +
                          std::to_string(platform::kMbIconError));
}

// A listener that accepts and soon resets every connection.
class ResettingPeer {
 public:
  ResettingPeer()
      : listener_([this](support::Connection& c) {
          // Late enough that the client's connect has completed.
          c.pause(milliseconds(100), nullptr);
          const linger hard{1, 0};
          ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
          c.close();
          resets_.fetch_add(1);
        }) {}
  int port() const { return listener_.port(); }
  // Waits (10 s at most) until `count` connections were reset, and a little more for the reset
  // to reach the client's socket; a loaded machine may run the listener late.
  bool wait_resets(int count) const {
    for (int waited = 0; resets_.load() < count; waited += 10) {
      if (waited >= 10000) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::this_thread::sleep_for(milliseconds(50));
    return true;
  }

 private:
  std::atomic<int> resets_{0};
  support::LoopbackListener listener_;
};

TEST(Connection, SendingToAPeerThatHasGoneDoesNotKillTheProcess) {
  // With the default action a SIGPIPE would end this test program.
  struct sigaction previous {};
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &deflt, &previous);

  ResettingPeer peer;
  platform::TcpSocket raw;
  ASSERT_TRUE(raw.create());
  ASSERT_TRUE(raw.connect(kLoopback, peer.port()));
  ASSERT_TRUE(peer.wait_resets(1));
  const std::string data(1024, 'x');
  EXPECT_FALSE(raw.send_all(data.data(), data.size()) && raw.send_all(data.data(), data.size()) &&
               raw.send_all(data.data(), data.size()));

  CHttpSocket socket;
  socket.BuildRequest(kLoopback, "/", 0, 0, peer.port());
  ASSERT_EQ(socket.Create(), 1);
  ASSERT_EQ(socket.Connect(kLoopback, peer.port(), kLoopback, peer.port()), 1);
  ASSERT_TRUE(peer.wait_resets(2));
  socket.SendRequest();
  socket.SendRequest();
  EXPECT_EQ(socket.GetStatusCode(), -1);

  ::sigaction(SIGPIPE, &previous, nullptr);
}

// Abort from another thread while the owner is blocked in each step.
enum class Step { kConnect, kProxyReply, kHeader, kBody };

struct AbortCase {
  const char* name;
  Step step;
};

class AbortWakes : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortWakes, TheBlockedStepAndFailsTheRest) {
  support::HttpServer server;
  server.route("/stall-head", support::Reply::ok("x").stall(support::Stall::kBeforeHeader));
  // Sends 10 of the 100 body bytes and then stalls, so one Receive succeeds and the next one
  // blocks.
  server.route("/stall-body", support::Reply::ok(std::string(100, 'b'))
                                  .stall(support::Stall::kInBody, milliseconds(-1), 10));
  support::BlackholePort blackhole;
  ASSERT_TRUE(blackhole.ok());
  // A proxy that never answers: it reads the CONNECT request and waits.
  support::LoopbackListener silent_proxy([](support::Connection& c) {
    std::string head;
    c.read_until("\r\n\r\n", 65536, head);
    c.pause(milliseconds(-1), nullptr);
  });

  CHttpSocket socket;
  std::atomic<bool> blocked_step_returned{false};
  // None of the steps is expected to give -2, so a result that was never assigned cannot pass. It
  // needs no atomic, as it is read only after join, unlike the flag above, which is read while the
  // owner still runs.
  int result = -2;
  std::thread owner([&] {
    const Step step = GetParam().step;
    const std::string path = step == Step::kBody ? "/stall-body" : "/stall-head";
    socket.BuildRequest(kLoopback, path, 0, 0, server.port());
    socket.Create();
    // Must be set before Connect, which then takes the first address as the proxy and waits for
    // the tunnel's answer itself. That is why the kProxyReply step blocks in Connect and not in
    // SendRequest.
    socket.m_bUseProxy = step == Step::kProxyReply;
    const int port = step == Step::kConnect      ? blackhole.port()
                     : step == Step::kProxyReply ? silent_proxy.port()
                                                 : server.port();
    result = socket.Connect(kLoopback, port, kLoopback, server.port());
    if (step == Step::kHeader) result = socket.SendRequest();
    if (step == Step::kBody) {
      socket.SendRequest();
      char buffer[1024];
      socket.Receive(buffer, sizeof(buffer));  // the first 10 bytes
      result = socket.Receive(buffer, sizeof(buffer));
    }
    blocked_step_returned = true;
  });

  std::this_thread::sleep_for(milliseconds(100));  // the owner is blocked by now
  // Shows that Abort will meet a step in progress; had the owner already finished, the test would
  // prove nothing about waking.
  EXPECT_FALSE(blocked_step_returned.load());
  socket.Abort();
  // Returns only if Abort woke the owner, so an Abort that fails to wake it shows up as a hang
  // here.
  owner.join();

  switch (GetParam().step) {
    case Step::kConnect:
    case Step::kProxyReply: EXPECT_EQ(result, 0); break;
    case Step::kHeader: EXPECT_EQ(result, 1); break;  // the request went out; no header came
    case Step::kBody: EXPECT_EQ(result, -1); break;
  }
  // The body step is left out because its header had arrived in full before the abort.
  if (GetParam().step != Step::kBody) {
    EXPECT_EQ(socket.GetStatusCode(), -1);
  }
  // Every later operation fails at once.
  char buffer[16];
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(socket.Create(), 0);
  EXPECT_EQ(socket.Connect(kLoopback, server.port(), kLoopback, server.port()), 0);
  EXPECT_EQ(socket.SendRequest(), 0);
  server.release();
}

INSTANTIATE_TEST_SUITE_P(Steps, AbortWakes,
                         ::testing::Values(AbortCase{"Connect", Step::kConnect},
                                           AbortCase{"ProxyReply", Step::kProxyReply},
                                           AbortCase{"Header", Step::kHeader},
                                           AbortCase{"Body", Step::kBody}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Create returns 0 here as it does when descriptors run out, but an abort was asked for and so
// shows no box. Get stops at that point, and the server sees no request.
TEST(Abort, BeforeCreateFailsEverythingWithoutAMessageBox) {
  int boxes = 0;
  platform::set_message_box_handler(
      [&](const std::string&, const std::string&, unsigned) { ++boxes; });
  support::HttpServer server;
  CHttpSocket socket;
  socket.Abort();
  EXPECT_EQ(Get(socket, server.port(), "/"), 0);
  EXPECT_EQ(socket.GetStatusCode(), -1);
  EXPECT_EQ(boxes, 0);
  EXPECT_TRUE(server.requests().empty());
  platform::set_message_box_handler({});
}

// Abort racing with the owner's Close and the next Create: under ThreadSanitizer this shows
// any unguarded use of the descriptor.
TEST(Abort, RacingWithCloseIsSafe) {
  support::HttpServer server;
  server.route("/", support::Reply::ok("data"));
  for (int i = 0; i < 50; ++i) {
    CHttpSocket socket;
    std::thread aborter([&] {
      // The delay grows from 0 to 980 microseconds over the 50 rounds, so the abort lands at
      // different points of the exchange. Get may therefore give 0 or 1, and neither is checked.
      std::this_thread::sleep_for(std::chrono::microseconds(i * 20));
      socket.Abort();
    });
    if (Get(socket, server.port(), "/") == 1) http_test::ReceiveAll(socket);
    socket.Close();
    socket.Create();
    // The thread refers to both `socket` and `i`, so it has to end before the round does.
    aborter.join();
  }
}

}  // namespace
