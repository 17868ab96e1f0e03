// The scripted test server itself: the engine's tests rely on its ranges, drops, sequences,
// stalls and its clean shutdown, so they are checked here once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using http_test::Get;
using http_test::ReceiveAll;
using std::chrono::milliseconds;

const std::string kData = support::pattern_bytes(10000, 9);

struct RangeCase {
  const char* name;
  support::RangeMode mode;
  std::int64_t shift;
  std::int32_t from;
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
  socket.GetHeaderValue("Content-Range", value);
  EXPECT_EQ(value, c.content_range);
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
  for (std::size_t expected : {3000u, 3000u, 10000u, 10000u}) {
    CHttpSocket socket;
    ASSERT_EQ(Get(socket, server.port(), "/f"), 1);
    std::string length;
    socket.GetHeaderValue("Content-Length", length);
    EXPECT_EQ(length, "10000");  // a drop is a broken transfer, not a short file
    EXPECT_EQ(ReceiveAll(socket).size(), expected);
  }
  EXPECT_EQ(server.request_count("/f"), 4u);
}

TEST(ScriptedServer, SequenceRedirectsThenServes) {
  support::HttpServer server;
  server.route("/f", {support::Reply::redirect(302, "/g"), support::Reply::ok("file")});
  CHttpSocket first;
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
  std::string received = ReceiveAll(socket, 64 * 1024, 4000);
  EXPECT_EQ(received.size(), 4000u);
  server.release();
  received += ReceiveAll(socket);
  EXPECT_TRUE(received == kData);
}

TEST(ScriptedServer, ServesConnectionsAtOnce) {
  const std::string big = support::pattern_bytes(8 << 20, 4);
  support::HttpServer server;
  server.route("/big", support::Reply::ok(big));
  std::vector<std::string> received(5);
  std::vector<std::thread> clients;
  const std::int32_t part = (8 << 20) / 5;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back([&, i] {
      CHttpSocket socket;
      const std::int32_t from = i * part;
      const std::int32_t to = i == 4 ? (8 << 20) - 1 : from + part - 1;
      // The first part asks from 0, which sends no Range: it stops reading at its end.
      const auto size = static_cast<std::size_t>(to - from + 1);
      if (Get(socket, server.port(), "/big", from, to) == 1) {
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
  std::thread waiter([&] { stuck.SendRequest(); });
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // returns at once, closing the stalled connection
  waiter.join();
  EXPECT_EQ(stuck.GetStatusCode(), -1);
}

}  // namespace
