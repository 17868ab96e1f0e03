// Idle workers take over the rest of other ranges: a slow connection's range and a range whose
// worker waits for a busy server are fetched by the workers that are done, byte-exact, and the
// record and the live ranges say which slot fetches what.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "quenlo/quenlo.h"
#include "support/download_fixture.h"
#include "support/fault_file_system.h"

namespace {

using support::Reply;
using Steal = support::DownloadTest;

// Starts of the Range fields of `requests` (0 for none).
std::multiset<long> range_starts(const std::vector<support::RecordedRequest>& requests) {
  std::multiset<long> starts;
  for (const auto& r : requests) {
    const std::string range = r.field("Range");
    starts.insert(range.empty() ? 0 : std::stol(range.substr(6)));
  }
  return starts;
}

TEST_F(Steal, ASlowRangeIsFetchedByTheWorkersThatAreDone) {
  // 4 MiB: segment 2's connection trickles at 100 KB/s (it alone would take eight seconds);
  // every other connection is fast.
  const std::int64_t length = 4 << 20;
  const std::int64_t q = length / SEGMENT_COUNT;
  const std::string data = support::pattern_bytes(static_cast<std::size_t>(length), 9);
  server.route("/f", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
  server.route_range("/f", 2 * q, Reply::ok(data).rate(100000));
  auto files = std::make_shared<support::FaultFileSystem>();
  host.control().SetFileSystem(files);
  ASSERT_EQ(host.download(server.url("/f"), dest(), 60000), 1) << g_nErrorCode.load();
  EXPECT_TRUE(support::read_file(dest()) == data);
  // The slow worker gathers its bytes for a while before each write; what it had gathered past
  // the end its range was cut to is dropped, never written over the taker's.
  EXPECT_EQ(files->bytes_written_twice(), 0);

  // The rest of segment 2 was asked for on other connections, from inside its range.
  int inside = 0;
  for (long start : range_starts(server.requests("/f"))) inside += start > 2 * q && start < 3 * q;
  EXPECT_GE(inside, 1);
  // Progress never went back while ranges moved between slots.
  const auto progress = host.progress();
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1].first, progress[i].first);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(),
            std::make_pair(static_cast<std::int32_t>(length), static_cast<std::int32_t>(length)));
}

TEST_F(Steal, ATrickledRangeTooSmallToSplitIsFetchedAgainAndEndsEarly) {
  // Ranges of 200 KB, too small to be worth splitting; segment 2's first connection trickles at
  // 1 KB/s (alone it would take over three minutes). Once it has been far slower than the others
  // for a while, an idle worker fetches its rest again, and the trickling one is stopped.
  const std::int64_t length = 1000000;
  const std::int64_t q = length / SEGMENT_COUNT;
  const std::string data = support::pattern_bytes(static_cast<std::size_t>(length), 13);
  server.route("/f", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
  server.route_range("/f", 2 * q, {Reply::ok(data).rate(1000).times(1), Reply::ok(data)});
  auto files = std::make_shared<support::FaultFileSystem>();
  host.control().SetFileSystem(files);
  ASSERT_EQ(host.download(server.url("/f"), dest(), 60000), 1) << g_nErrorCode.load();
  EXPECT_TRUE(support::read_file(dest()) == data);
  EXPECT_EQ(files->bytes_written_twice(), 0);
  // The rest of segment 2 was asked for again, from inside its range, on another connection (on
  // a loaded machine that connection may itself be slow to answer at this clock and be taken
  // over in turn).
  const auto starts = range_starts(server.requests("/f"));
  EXPECT_EQ(starts.count(2 * q), 1u);
  int inside = 0;
  for (long start : starts) inside += start > 2 * q && start < 3 * q;
  EXPECT_GE(inside, 1);
}

TEST_F(Steal, NoByteIsWrittenTwiceWhileTheDonorsWriteIsUnderWay) {
  // Segment 2 trickles, and each of its writes takes 150 ms; the others come fast enough that
  // their speed is known when they are done, so the range taken over is cut just above what the
  // donor has written, most likely while it writes its gathered block or has just written it.
  const std::int64_t length = 4 << 20;
  const std::int64_t q = length / SEGMENT_COUNT;
  const std::string data = support::pattern_bytes(static_cast<std::size_t>(length), 11);
  server.route("/f", Reply::ok(data).rate(5000000));
  server.route_range("/f", 2 * q, Reply::ok(data).rate(200000));
  auto files = std::make_shared<support::FaultFileSystem>();
  files->slow_writes(2 * q, 3 * q, std::chrono::milliseconds(150));
  host.control().SetFileSystem(files);
  ASSERT_EQ(host.download(server.url("/f"), dest(), 60000), 1) << g_nErrorCode.load();
  EXPECT_TRUE(support::read_file(dest()) == data);
  EXPECT_EQ(files->bytes_written_twice(), 0);
  EXPECT_EQ(files->bytes_written(), length);
}

TEST_F(Steal, ARangeWhoseWorkerWaitsForABusyServerIsTakenOverWhole) {
  const std::int64_t length = 1000000;
  const std::int64_t q = length / SEGMENT_COUNT;
  const std::string data = support::pattern_bytes(static_cast<std::size_t>(length), 10);
  server.route("/f", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
  // Segment 3's worker is told to come back in 30 s; whoever asks for that range next is served.
  server.route_range(
      "/f", 3 * q, {Reply::status_only(503).field("Retry-After", "30").times(1), Reply::ok(data)});
  ASSERT_EQ(host.download(server.url("/f"), dest(), 60000), 1) << g_nErrorCode.load();
  EXPECT_TRUE(support::read_file(dest()) == data);

  // One other slot took segment 3's range whole and fetched it: the range was asked for twice,
  // each time to its end, by its own worker (turned away) and by the one taker, and no one asked
  // for a part of it. Segment 3's own end moved down to where it stood, so its worker, woken from
  // its wait, asked nothing more. (The taker may go on to take another range afterwards: its
  // slot's last range tells nothing.)
  const std::string whole = "bytes=" + std::to_string(3 * q) + "-" + std::to_string(4 * q - 1);
  int asked_whole = 0;
  for (const auto& request : server.requests("/f")) {
    const std::string range = request.field("Range");
    const long start = range.empty() ? 0 : std::stol(range.substr(6));
    asked_whole += range == whole;
    EXPECT_FALSE(start >= 3 * q && start < 4 * q && range != whole) << range;
  }
  EXPECT_EQ(asked_whole, 2);
  EXPECT_EQ(g_pJob->m_segs[3].m_nTo.load(), 3 * q - 1);
}

}  // namespace
