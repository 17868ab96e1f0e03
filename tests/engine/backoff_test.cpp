// Servers that turn workers away for a while (a connection limit, 503, 429 with Retry-After) and
// servers that never answer: the download waits instead of spending its attempts, finishes in
// one run when it can, ends in bounded time when it cannot, and a stop ends every wait at once.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "quenlo/quenlo.h"
#include "support/download_fixture.h"
#include "support/loopback.h"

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

// Clock milliseconds from the arrival of `a` to that of `b`, at the pace the clock runs now.
std::int64_t ClockMsBetween(const support::RecordedRequest& a, const support::RecordedRequest& b) {
  const auto real = std::chrono::duration_cast<std::chrono::microseconds>(b.arrived - a.arrived);
  return real.count() * platform::testing::clock_speedup() / 1000;
}

TEST_F(Backoff, EveryPathWaitsWhenTurnedAway) {
  // The probe, and the one connection that carries a file of unknown size or a file from a
  // server without ranges once its first body broke off, are each turned away a few times
  // before the server takes them again. Each request after a turn-away comes no sooner than
  // its Retry-After, else the back-off, asks.
  const std::string data = support::pattern_bytes(20000, 9);
  const struct {
    const char* name;
    Reply turn_away;
    std::vector<std::int64_t> waits;  // clock milliseconds before each later request
  } answers[] = {
      {"503 with Retry-After 2",
       Reply::status_only(503).field("Retry-After", "2").times(2),
       {2000, 2000}},
      {"429 with Retry-After 1",
       Reply::status_only(429).field("Retry-After", "1").times(2),
       {1000, 1000}},
      {"502", Reply::status_only(502).times(3), {500, 1000, 2000}},
      {"504", Reply::status_only(504).times(2), {500, 1000}},
      {"408", Reply::status_only(408).times(2), {500, 1000}},
  };
  const struct {
    const char* name;
    std::optional<Reply> first;  // the first answer, whose body breaks off; none: the probe's
    Reply last;
  } paths[] = {
      {"the probe", std::nullopt, Reply::ok(data)},
      {"unknown size",
       Reply::ok(data).range(support::RangeMode::kIgnore).chunked(1000).drop_after(3000).times(1),
       Reply::ok(data).range(support::RangeMode::kIgnore).chunked(1000)},
      {"a server without ranges",
       Reply::ok(data).range(support::RangeMode::kIgnore).drop_after(3000).times(1),
       Reply::ok(data).range(support::RangeMode::kIgnore)},
  };
  // At this pace a wait of 500 clock milliseconds lasts 25 ms, and the clock steps by 20 of its
  // milliseconds; an answer at once comes back within a few clock milliseconds.
  platform::testing::set_clock_speedup(20);
  constexpr std::int64_t kClockStepMs = 20;
  for (const auto& path : paths) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(answer.name) + " to " + path.name);
      const std::string route =
          "/f" + std::to_string(&path - paths) + std::to_string(&answer - answers);
      std::vector<Reply> script;
      if (path.first) script.push_back(*path.first);
      script.push_back(answer.turn_away);
      script.push_back(path.last);
      server.route(route, script);
      ASSERT_EQ(host.download(server.url(route), dir.file(route.substr(1)), 60000), 1)
          << g_nErrorCode.load();
      EXPECT_TRUE(support::read_file(dir.file(route.substr(1))) == data);
      const auto requests = server.requests(route);
      const std::size_t turned = path.first ? 1 : 0;  // the first request turned away
      ASSERT_GT(requests.size(), turned + answer.waits.size());
      for (std::size_t k = 0; k < answer.waits.size(); ++k) {
        EXPECT_GE(ClockMsBetween(requests[turned + k], requests[turned + k + 1]),
                  answer.waits[k] - kClockStepMs)
            << "before request " << turned + k + 1;
      }
    }
  }
}

TEST_F(Backoff, ASegmentWorkerWaitsOutBadGatewaysAndTimeOuts) {
  // The third range's first two requests are answered by a gateway or server that gives up
  // for now; its worker asks again after 0.5 s. The other ranges come slowly (4 s of the clock
  // each), so no worker is idle to take the waiting range over meanwhile. (What follows a
  // second turn-away may be a worker that took the range over, with a back-off of its own.)
  const std::string data = support::pattern_bytes(1000000, 10);
  std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
  PlanSegments(static_cast<std::int64_t>(data.size()), from, to);
  platform::testing::set_clock_speedup(20);
  for (const int status : {502, 504, 408}) {
    SCOPED_TRACE(status);
    const std::string route = "/s" + std::to_string(status);
    server.route(route, {support::split_probe(Reply::ok(data).rate(1 << 20)),
                         Reply::ok(data).rate(1 << 20)});
    server.route_range(route, from[2], {Reply::status_only(status).times(2), Reply::ok(data)});
    const std::string out = dir.file(route.substr(1));
    ASSERT_EQ(host.download(server.url(route), out, 60000), 1) << g_nErrorCode.load();
    EXPECT_TRUE(support::read_file(out) == data);
    // Only the third range's worker asks from its first byte; a worker that took over part of
    // the range asks from further in.
    std::vector<support::RecordedRequest> third;
    for (const auto& request : server.requests(route)) {
      if (support::requested_starts({request})[0] == from[2]) third.push_back(request);
    }
    ASSERT_GE(third.size(), 3u);
    EXPECT_GE(ClockMsBetween(third[0], third[1]), 500 - 20);
  }
}

TEST_F(Backoff, ARefusedProbeBacksOff) {
  // Nothing listens: every attempt of the probe is refused at once. Its ten attempts wait
  // 0.5, 1, 2, 4 and then 8 s between them: 47.5 s of the clock at least.
  support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  platform::testing::set_clock_speedup(200);
  const std::uint32_t start = platform::tick_count();
  ASSERT_EQ(
      host.download("http://127.0.0.1:" + std::to_string(refusing.port()) + "/f", dest(), 60000),
      0);
  EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
  EXPECT_GE(platform::tick_count() - start, 47500u - 200u);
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
