// Whole downloads through the scripted CONNECT proxy: a byte-exact file through the tunnel, and
// a proxy that stops answering tunnel requests holds no worker longer than its time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "support/connect_proxy.h"
#include "support/download_fixture.h"

namespace {

using support::Reply;
using ProxyDownload = support::DownloadTest;

void UseProxy(CQuenloCtrl& control, int port) {
  control.SetUseProxy(TRUE);
  control.SetProxyInfo("127.0.0.1", port);
}

TEST_F(ProxyDownload, ThroughTheTunnelIsByteExact) {
  const std::string data = support::pattern_bytes(700001, 4);
  server.route("/f", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
  support::ConnectProxy proxy;
  UseProxy(host.control(), proxy.port());
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
  // The probe's tunnel goes on as the first segment's: the file's start is asked once, and every
  // request came through a tunnel of its own. A worker done early may take over the rest of a
  // slower range through one more.
  const auto requests = server.requests("/f");
  const auto starts = support::requested_starts(requests);
  EXPECT_EQ(std::count(starts.begin(), starts.end(), std::int64_t{0}), 1)
      << ::testing::PrintToString(starts);
  EXPECT_GE(requests.size(), 5u);
  EXPECT_EQ(proxy.requests().size(), requests.size());
}

TEST_F(ProxyDownload, ProxyThatNeverAnswersTheTunnelDoesNotHoldTheWorkers) {
  const std::string data = support::pattern_bytes(500000, 5);
  server.route("/f", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
  support::ConnectProxy proxy;
  proxy.go_silent_after(1);  // the probe's tunnel opens; the workers' requests get no answer
  UseProxy(host.control(), proxy.port());
  host.start(server.url("/f"), dest());
  // Each worker attempt waits its receive time-out at most (500 ms at this clock speed), then
  // tries again: tunnel requests keep coming instead of five that wait for ever.
  for (int waited = 0; proxy.requests().size() < 12 && waited < 60000; waited += 100) {
    host.pump_for(100);
  }
  EXPECT_GE(proxy.requests().size(), 12u) << "the workers hang on the proxy";
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_FALSE(host.finished_ok());
}

TEST_F(ProxyDownload, CredentialsAnswerTheProxysChallengeAndStayOutOfTheRecord) {
  const std::string data = support::pattern_bytes(600000, 6);
  server.route("/f", Reply::ok(data));
  support::ConnectProxy proxy;
  proxy.require_authorization("Basic YWxpY2U6czNjcmV0IHB3");  // alice:s3cret pw
  host.control().SetUseProxy(TRUE);
  host.control().SetProxyInfo("127.0.0.1", proxy.port(), "alice", "s3cret pw");
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);

  // The two-value form drops the credentials: the proxy's challenge then ends the download.
  host.control().SetProxyInfo("127.0.0.1", proxy.port());
  platform::testing::set_clock_speedup(100);  // every probe attempt meets the same challenge
  ASSERT_EQ(host.download(server.url("/f"), dir.file("second.bin")), 0);
  EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
  // Nothing of the password reached the store, its log included (where the URL did).
  const std::string store = support::read_file(registry.database_path()) +
                            support::read_file(registry.database_path() + "-wal");
  EXPECT_NE(store.find(server.url("/f")), std::string::npos);
  EXPECT_EQ(store.find("s3cret"), std::string::npos);
}

TEST_F(ProxyDownload, OnlyTheFirstTunnelOfADownloadIsChallenged) {
  const std::string data = support::pattern_bytes(700001, 7);
  support::ConnectProxy proxy;
  constexpr const char* kRight = "Basic YWxpY2U6czNjcmV0IHB3";  // alice:s3cret pw
  proxy.require_authorization(kRight);
  host.control().SetUseProxy(TRUE);
  host.control().SetProxyInfo("127.0.0.1", proxy.port(), "alice", "s3cret pw");
  // Each download is challenged once, by its probe's tunnel; every later tunnel (five ranges in
  // all, the probe's carrying the first) sends the answer at once.
  for (const char* name : {"first.bin", "second.bin"}) {
    SCOPED_TRACE(name);
    server.route("/f", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
    const std::size_t before = proxy.requests().size();
    ASSERT_EQ(host.download(server.url("/f"), dir.file(name)), 1);
    EXPECT_TRUE(support::read_file(dir.file(name)) == data);
    const auto requests = proxy.requests();
    ASSERT_GE(requests.size() - before, 1u + SEGMENT_COUNT);
    EXPECT_EQ(requests[before].find("Proxy-Authorization"), std::string::npos);
    int challenged = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].find("Proxy-Authorization: " + std::string(kRight)) == std::string::npos) {
        ++challenged;
      }
    }
    EXPECT_EQ(challenged, 1) << "407s for " << requests.size() - before << " tunnel requests";
  }
}

}  // namespace
