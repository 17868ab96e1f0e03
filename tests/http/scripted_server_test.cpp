// The scripted test server itself: the engine's tests rely on its ranges, drops, sequences,
// stalls and its clean shutdown, so they are checked here once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

using http_test::Get;
using http_test::ReceiveAll;
using std::chrono::milliseconds;

// Checks a scripted loopback HTTP server from the client's side. Each test starts a server of its
// own, scripts replies for a path, and compares what a client receives with what was scripted.
// Most clients are CHttpSocket objects driven by Get and ReceiveAll. Where a half-read connection
// must stay open while the test does something else, GetBodyStart and ReadToClose share a plain
// socket instead. The 10000 patterned bytes below are the usual body, long enough for drops at
// 3000 and stalls at 4000 to fall inside it.
const std::string kData = support::pattern_bytes(10000, 9);

struct RangeCase {
  const char* name;
  support::RangeMode mode;
  // Non-zero only in the Shifted row: -50 moves the start from 100 to 50 while the end stays 199,
  // so 150 bytes come back instead of 100.
  std::int64_t shift;
  std::int32_t from;
  // Inclusive, and 0 asks for everything from `from` on: 9990 with 0 gives bytes 9990-9999.
  std::int32_t to;
  int status;
  std::string content_range;
  std::string body;
};

class ScriptedRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ScriptedRanges, AnswerAsScripted) {
  const RangeCase& c = GetParam();
  support::HttpServer server;
  server.route("/f", support::Reply::ok(kData).range(c.mode, c.shift));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/f", c.from, c.to), 1);
  EXPECT_EQ(socket.GetStatusCode(), c.status);
  std::string value;
  // The result goes unchecked because the Ignored row expects no such value; `value` then has to
  // stay empty.
  socket.GetHeaderValue("Content-Range", value);
  EXPECT_EQ(value, c.content_range);
  // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of pattern bytes.
  EXPECT_TRUE(ReceiveAll(socket) == c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScriptedRanges,
    ::testing::Values(
        RangeCase{"Honoured", support::RangeMode::kHonour, 0, 100, 199, 206, "bytes 100-199/10000",
                  kData.substr(100, 100)},
        RangeCase{"OpenEnded", support::RangeMode::kHonour, 0, 9990, 0, 206,
                  "bytes 9990-9999/10000", kData.substr(9990)},
        RangeCase{"EndPastTheFile", support::RangeMode::kHonour, 0, 9990, 20000, 206,
                  "bytes 9990-9999/10000", kData.substr(9990)},
        RangeCase{"PastTheEnd", support::RangeMode::kHonour, 0, 10000, 0, 416, "bytes */10000", ""},
        RangeCase{"Ignored", support::RangeMode::kIgnore, 0, 100, 199, 200, "", kData},
        RangeCase{"Shifted", support::RangeMode::kShifted, -50, 100, 199, 206, "bytes 50-199/10000",
                  kData.substr(50, 150)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ScriptedServer, DropsOnTheFirstRequestsThenAnswersWhole) {
  support::HttpServer server;
  server.route("/f",
               {support::Reply::ok(kData).drop_after(3000).times(2), support::Reply::ok(kData)});
  // The first reply serves two requests, and the last one goes on serving after its first use,
  // hence 10000 twice.
  for (std::size_t expected : {3000u, 3000u, 10000u, 10000u}) {
    CHttpSocket socket;
    ASSERT_EQ(Get(socket, server.port(), "/f"), 1);
    std::string length;
    socket.GetHeaderValue("Content-Length", length);
    EXPECT_EQ(length, "10000");  // a drop is a broken transfer, not a short file
    EXPECT_EQ(ReceiveAll(socket).size(), expected);
  }
  // One request per round: the client did not quietly retry after a drop.
  EXPECT_EQ(server.request_count("/f"), 4u);
}

TEST(ScriptedServer, SequenceRedirectsThenServes) {
  support::HttpServer server;
  server.route("/f", {support::Reply::redirect(302, "/g"), support::Reply::ok("file")});
  CHttpSocket first;
  // The query takes no part in choosing the route: this request uses up the redirect of "/f", so
  // the next one gets the file.
  ASSERT_EQ(Get(first, server.port(), "/f?a=1"), 1);
  EXPECT_EQ(first.GetStatusCode(), 302);
  std::string location;
  EXPECT_EQ(first.GetHeaderValue("Location", location), 2);
  EXPECT_EQ(location, "/g");
  CHttpSocket second;
  ASSERT_EQ(Get(second, server.port(), "/f"), 1);
  EXPECT_EQ(second.GetStatusCode(), 200);
  EXPECT_EQ(ReceiveAll(second), "file");
  const auto requests = server.requests("/f");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/f?a=1");
  EXPECT_EQ(requests[0].field("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(ScriptedServer, StallHoldsUntilReleased) {
  support::HttpServer server;
  server.route("/f",
               support::Reply::ok(kData).stall(support::Stall::kInBody, milliseconds(-1), 4000));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/f"), 1);
  // The limit of 4000 ends this read at the stall; without it the call would wait for the 6000
  // bytes held back until release().
  std::string received = ReceiveAll(socket, 64 * 1024, 4000);
  EXPECT_EQ(received.size(), 4000u);
  server.release();
  received += ReceiveAll(socket);
  EXPECT_TRUE(received == kData);
}

// A GET of `path` on a connection of its own, read until `body_bytes` of the body (or the close)
// have come: what came after the head. The connection stays open in *fd.
std::string GetBodyStart(int port, const std::string& path, std::size_t body_bytes, int* fd) {
  *fd = support::dial("127.0.0.1", port);
  // Bounds each recv on this descriptor, including those made later by ReadToClose, so a server
  // that stays silent fails the test instead of hanging it.
  const timeval bound{10, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(*fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string got;
  char buffer[4096];
  for (;;) {
    const std::size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos && got.size() - head - 4 >= body_bytes) break;
    // Single bytes until the head is complete, then no more than the body still lacks. Nothing
    // beyond `body_bytes` is taken, so anything sent past a stall remains in the socket, where
    // poll can see it.
    const std::size_t want = head == std::string::npos
                                 ? 1
                                 : std::min(sizeof(buffer), body_bytes - (got.size() - head - 4));
    const ssize_t n = ::recv(*fd, buffer, want, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t head = got.find("\r\n\r\n");
  // An incomplete head gives an empty string, as a failed send does; callers notice by checking
  // the size.
  return head == std::string::npos ? std::string() : got.substr(head + 4);
}

// The rest of what `fd` brings until the peer closes; closes `fd`.
std::string ReadToClose(int fd) {
  std::string got;
  char buffer[4096];
  // Ends on the peer's close, but also on an error or the receive time-out, so the result may be
  // short.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(ScriptedServer, StallUntilRequestsHoldsUntilAnotherRequestForItsPath) {
  support::HttpServer server;
  // The first request gets the stalling reply once; the second gets the plain one, and its arrival
  // is the one further request that ends the stall.
  server.route("/f", {support::Reply::ok(kData)
                          .stall_until_requests(support::Stall::kInBody, 1, milliseconds(-1), 4000)
                          .times(1),
                      support::Reply::ok(kData)});
  server.route("/g", support::Reply::ok("g"));
  int held = -1;
  std::string received = GetBodyStart(server.port(), "/f", 4000, &held);
  ASSERT_EQ(received.size(), 4000u);
  // A request for another path leaves it stalled.
  CHttpSocket other;
  ASSERT_EQ(Get(other, server.port(), "/g"), 1);
  EXPECT_EQ(ReceiveAll(other), "g");
  pollfd p{held, POLLIN, 0};
  // Zero means the 200 ms passed with neither data nor a close, either of which would make the
  // descriptor ready.
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the stall ended without a request for its path";
  // The next request for /f lets it go on.
  CHttpSocket next;
  ASSERT_EQ(Get(next, server.port(), "/f"), 1);
  EXPECT_TRUE(ReceiveAll(next) == kData);
  received += ReadToClose(held);
  EXPECT_TRUE(received == kData);
}

TEST(ScriptedServer, StallUntilRequestsEndsAtItsBoundOrAtRelease) {
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "released");
    support::HttpServer server;
    server.route("/f", support::Reply::ok(kData).stall_until_requests(
                           support::Stall::kInBody, 1, milliseconds(bounded ? 50 : -1), 4000));
    int held = -1;
    std::string received = GetBodyStart(server.port(), "/f", 4000, &held);
    ASSERT_EQ(received.size(), 4000u);
    // Has to precede ReadToClose: with a bound of -1 and no second request, nothing else would end
    // the stall.
    if (!bounded) server.release();
    received += ReadToClose(held);
    EXPECT_TRUE(received == kData);
    // Still one request, so the bound or the release ended the stall, not another request.
    EXPECT_EQ(server.request_count("/f"), 1u);
  }
}

TEST(ScriptedServer, ServesConnectionsAtOnce) {
  const std::string big = support::pattern_bytes(8 << 20, 4);
  support::HttpServer server;
  server.route("/big", support::Reply::ok(big));
  std::vector<std::string> received(5);
  std::vector<std::thread> clients;
  const std::int32_t part = (8 << 20) / 5;
  for (int i = 0; i < 5; ++i) {
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed;
    // the elements are read after the joins.
    clients.emplace_back([&, i] {
      CHttpSocket socket;
      const std::int32_t from = i * part;
      // The last part takes the remainder: 8388608 / 5 is 1677721, so it starts at 6710884 and has
      // 1677724 bytes.
      const std::int32_t to = i == 4 ? (8 << 20) - 1 : from + part - 1;
      // The first part asks from 0, which sends no Range: it stops reading at its end.
      const auto size = static_cast<std::size_t>(to - from + 1);
      if (Get(socket, server.port(), "/big", from, to) == 1) {
        // Cut to size because the last block read may run past the part's end. A failed Get leaves
        // the element empty, which the final comparison catches.
        received[i] = ReceiveAll(socket, 64 * 1024, size).substr(0, size);
      }
    });
  }
  for (auto& c : clients) c.join();
  std::string joined;
  for (const auto& r : received) joined += r;
  EXPECT_TRUE(joined == big);
}

TEST(ScriptedServer, EndsWithoutWaitingForStalledAnswers) {
  auto server = std::make_unique<support::HttpServer>();
  server->route("/stuck", support::Reply::ok("x").stall(support::Stall::kBeforeHeader));
  const int port = server->port();
  CHttpSocket stuck;
  stuck.BuildRequest("127.0.0.1", "/stuck", 0, 0, port);
  ASSERT_EQ(stuck.Create(), 1);
  ASSERT_EQ(stuck.Connect("127.0.0.1", port, "127.0.0.1", port), 1);
  // On its own thread because SendRequest waits for a header that the stall withholds.
  std::thread waiter([&] { stuck.SendRequest(); });
  // Makes sure the request has arrived, so that the server is destroyed with an answer really
  // stalled.
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // returns at once, closing the stalled connection
  waiter.join();
  // Read after the join, as the waiting thread uses the same socket; -1 shows that no status line
  // ever came.
  EXPECT_EQ(stuck.GetStatusCode(), -1);
}

}  // namespace
