// The client against real programs: GETs through tinyproxy's and squid's CONNECT tunnels reach
// the scripted server byte for byte, and nginx serves the request and its ranges.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/nginx.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using http_test::kLoopback;
using http_test::ReceiveAll;

class ThroughRealProxy : public ::testing::TestWithParam<support::RealProxy::Kind> {};

// One GET: the range asked for, and the status and body expected.
struct RangeCase {
  std::int32_t from;
  std::int32_t to;
  int status;
  std::string expected;
};

TEST_P(ThroughRealProxy, GetReachesTheServerWithTheExactBytes) {
  support::RealProxy proxy(GetParam());
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  support::HttpServer server;
  const std::string body = support::pattern_bytes(3 << 20, 11);
  server.route("/dir/file.bin", support::Reply::ok(body));

  const RangeCase cases[] = {{0, 0, 200, body},
                             {1000, 1999, 206, body.substr(1000, 1000)},
                             {(3 << 20) - 10, 0, 206, body.substr((3 << 20) - 10)}};
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.from);
    CHttpSocket socket;
    socket.m_bUseProxy = TRUE;
    ASSERT_GT(socket.BuildRequest(kLoopback, "/dir/file.bin?v=1", c.from, c.to, server.port()), 0);
    ASSERT_EQ(socket.Create(), 1);
    ASSERT_EQ(socket.Connect(kLoopback, proxy.port(), kLoopback, server.port()), 1)
        << socket.GetErrorDetail();
    ASSERT_EQ(socket.SendRequest(), 1);
    EXPECT_EQ(socket.GetStatusCode(), c.status);
    const std::string received = ReceiveAll(socket);
    EXPECT_EQ(received.size(), c.expected.size());
    EXPECT_TRUE(received == c.expected);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().raw, socket.GetRequest());
  }
}

TEST_P(ThroughRealProxy, RefusedTunnelGivesTheProxysStatus) {
  support::RealProxy proxy(GetParam());
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  const support::RefusingPort refusing;
  const int closed_port = refusing.port();
  CHttpSocket socket;
  socket.m_bUseProxy = TRUE;
  socket.BuildRequest(kLoopback, "/", 0, 0, closed_port);
  ASSERT_EQ(socket.Create(), 1);
  EXPECT_EQ(socket.Connect(kLoopback, proxy.port(), kLoopback, closed_port), 0);
  const int status = socket.GetStatusCode();
  EXPECT_GE(status, 400) << socket.GetHeader();
  EXPECT_LT(status, 600) << socket.GetHeader();
}

INSTANTIATE_TEST_SUITE_P(Proxies, ThroughRealProxy,
                         ::testing::Values(support::RealProxy::kTinyproxy,
                                           support::RealProxy::kSquid, support::RealProxy::kApache),
                         [](const auto& param_info) {
                           return std::string(support::RealProxy::program_name(param_info.param));
                         });

TEST(AgainstNginx, ServesTheFileAndItsRanges) {
  support::TempDir files;
  const std::string body = support::pattern_bytes(2 << 20, 5);
  ASSERT_TRUE(support::write_file(files.file("file.bin"), body));
  support::Nginx nginx(files.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  const RangeCase cases[] = {{0, 0, 200, body},
                             {100, 199, 206, body.substr(100, 100)},
                             {(2 << 20) - 3, 0, 206, body.substr((2 << 20) - 3)}};
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.from);
    CHttpSocket socket;
    ASSERT_EQ(http_test::Get(socket, nginx.port(), "/file.bin", c.from, c.to), 1);
    EXPECT_EQ(socket.GetStatusCode(), c.status) << socket.GetHeader();
    std::string length;
    EXPECT_EQ(socket.GetHeaderValue("Content-Length", length),
              static_cast<int>(std::to_string(c.expected.size()).size()));
    EXPECT_EQ(length, std::to_string(c.expected.size()));
    const std::string received = ReceiveAll(socket, 64 * 1024, c.expected.size());
    EXPECT_TRUE(received == c.expected);
  }
  CHttpSocket missing;
  ASSERT_EQ(http_test::Get(missing, nginx.port(), "/absent.bin"), 1);
  EXPECT_EQ(missing.GetStatusCode(), 404);
}

}  // namespace
