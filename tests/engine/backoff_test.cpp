// Servers that turn workers away for a while (a connection limit, 503, 429 with Retry-After) and
// servers that never answer: the download waits instead of spending its attempts, finishes in
// one run when it can, ends in bounded time when it cannot, and a stop ends every wait at once.
#include <gtest/gtest.h>

#include <chrono>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "quenlo/quenlo.h"
#include "support/download_fixture.h"

namespace {

using support::Reply;
using Backoff = support::DownloadTest;

TEST_F(Backoff, AServerThatAllowsTwoConnectionsFinishesInOneRun) {
  // Each accepted connection takes about a third of a second for its fifth of the file; the
  // clock runs at its real pace, as in the product.
  const std::string data = support::pattern_bytes(3 << 20, 5);
  server.route("/f", Reply::ok(data).rate(2 << 20));
  platform::testing::set_clock_speedup(1);
  server.limit_connections(2, Reply::status_only(503));
  ASSERT_EQ(host.download(server.url("/f"), dest(), 60000), 1) << g_nErrorCode.load();
  EXPECT_TRUE(support::read_file(dest()) == data);
  EXPECT_GT(server.request_count("/f"), 6u) << "some workers were turned away and came back";
}

TEST_F(Backoff, RetryAfterIsWaitedOutBeforeTheNextAttempt) {
  const std::string data = support::pattern_bytes(500000, 6);
  // The probe, whose connection goes on as the first segment's, then every other worker's first
  // request is told to come back in 20 seconds. The first segment comes slowly (a second for its
  // range, longer than the wait at this pace), so it is still busy when the others come back.
  server.route("/f", {Reply::ok(data).rate(100000).times(1),
                      Reply::status_only(429).field("Retry-After", "20").times(SEGMENT_COUNT - 1),
                      Reply::ok(data)});
  platform::testing::set_clock_speedup(100);
  ASSERT_EQ(host.download(server.url("/f"), dest(), 60000), 1) << g_nErrorCode.load();
  EXPECT_TRUE(support::read_file(dest()) == data);
  const auto requests = server.requests("/f");
  ASSERT_GT(requests.size(), static_cast<std::size_t>(SEGMENT_COUNT)) << "someone came back";
  // Nothing is asked again before the wait is over: every turned-away worker had its answer
  // after the first turned-away request arrived, and waits 20 s from then. A later request need
  // not be a worker's second try of its own range: one that came back may have finished its
  // range and taken over a range still waiting, or the rest of the slow first range.
  const auto first_turned_away = requests[1].arrived;
  for (std::size_t i = SEGMENT_COUNT; i < requests.size(); ++i) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].arrived -
                                                                              first_turned_away);
    // About 20 s at least (at this pace the clock's steps are a hundred of its milliseconds),
    // far from the half second a back-off alone would wait.
    EXPECT_GE(waited.count() * platform::testing::clock_speedup(), 19000)
        << "request " << i << " for " << requests[i].field("Range");
  }
}

TEST_F(Backoff, ServersThatNeverAnswerEndTheDownloadInBoundedTime) {
  // The probe is answered; then one segment is refused with a 404 at once, again and again,
  // while the others wait for answers that never come. No worker is ever accepted.
  const std::string data = support::pattern_bytes(1000000, 7);
  server.route("/f", {support::split_probe(Reply::ok(data)),
                      Reply::ok(data).stall(support::Stall::kBeforeHeader)});
  server.route_range("/f", 200000, Reply::status_only(404));
  platform::testing::set_clock_speedup(100);
  ASSERT_EQ(host.download(server.url("/f"), dest(), 20000), 0) << "the download ends";
  EXPECT_EQ(g_nErrorCode.load(), ERR_TIMEOUT);
  server.release();
}

TEST_F(Backoff, StopEndsEveryWaitAtOnce) {
  const std::string data = support::pattern_bytes(500000, 8);
  // The probe's answer carries the first segment; every other worker is told to wait.
  server.route("/f", {support::split_probe(Reply::ok(data)),
                      Reply::status_only(503).field("Retry-After", "30")});
  platform::testing::set_clock_speedup(1);
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(server.wait_for_requests(SEGMENT_COUNT));
  host.pump_for(100);
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished(10000));
  EXPECT_EQ(g_nErrorCode.load(), ERR_FORCE_QUIT);
  EXPECT_TRUE(g_pJob->WaitForThreads(10000)) << "every waiting worker has ended";
}

}  // namespace
