// A download whose ranges move between slots, killed with SIGKILL while they move: every record
// it leaves claims only bytes the file holds, and the next run resumes to a byte-exact file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "records/RecordLayout.h"
#include "records/RecordStore.h"
#include "support/child_process.h"
#include "support/download_fixture.h"
#include "support/download_host.h"
#include "support/http_server.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

// Downloads $QUENLO_TEST_URL into $QUENLO_TEST_DEST, resuming what an earlier run left.
const support::ChildRole kStealingDownloader("stealing-downloader",
                                             support::download_from_environment);

// The same with the clock ten times as fast, so that a connection is judged slow within a
// fraction of a second.
const support::ChildRole kHastyDownloader("hasty-downloader", [] {
  const char* url = std::getenv("QUENLO_TEST_URL");
  const char* dest = std::getenv("QUENLO_TEST_DEST");
  if (url == nullptr || dest == nullptr) return 2;
  platform::testing::set_clock_speedup(10);
  support::DownloadHost host;
  return host.download(url, dest, 120000) == 1 ? 0 : 1;
});

// The path of the record of `url` into `dest`; empty when there is none.
std::string record_of(const std::string& url, const std::string& dest) {
  std::string key;
  FindRecord(url, dest, key);
  return key.empty() ? std::string() : std::string(kRecordPathPrefix) + key;
}

TEST(StealAndKill, EveryKillWhileRangesMoveLeavesARecordThatResumesByteExact) {
  support::ScopedRegistry registry;
  support::TempDir out;
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  // 6 MiB at 1 MB/s a connection, segment 1's first connection at 150 KB/s: the fast workers
  // finish their ranges in about 1.2 s and take over the rest of segment 1, then split each
  // other's ranges as they finish; a resumed run starts from whatever ranges the record holds.
  const std::int64_t length = 6 << 20;
  const std::string data = support::pattern_bytes(static_cast<std::size_t>(length), 12);
  server.route("/f", support::Reply::ok(data).rate(1000000));
  server.route_range("/f", length / 5, support::Reply::ok(data).rate(150000));
  const std::string dest = out.file("f.bin");
  const std::vector<std::string> env = {registry.environment_entry(),
                                        "QUENLO_TEST_URL=" + server.url("/f"),
                                        "QUENLO_TEST_DEST=" + dest};

  // The first run is killed as its first workers finish and take over ranges, the later ones
  // soon after they start, while the ranges they resumed move again.
  const int kill_after_ms[] = {1250, 1350, 250, 300, 350};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int status =
        support::run_role_killed_after("stealing-downloader", env, kill_after_ms[round]);
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    if (status == 0) break;
    const std::string record = record_of(server.url("/f"), dest);
    if (record.empty()) break;  // killed after it had finished, as it was exiting
    EXPECT_EQ(support::unfounded_claims(record, support::read_file(dest), data), "");
  }
  support::ChildProcess last;
  ASSERT_TRUE(last.start_role("stealing-downloader", env));
  ASSERT_EQ(last.wait(120000), 0);
  EXPECT_TRUE(support::read_file(dest) == data) << "file differs after resumes";
}

TEST(StealAndKill, AKillWhileATrickledRangeIsFetchedAgainLeavesARecordThatResumesByteExact) {
  support::ScopedRegistry registry;
  support::TempDir out;
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  // Ranges of 200 KB at 1 MB/s a connection, too small to split; segment 2's first connection
  // trickles at 1 KB/s, so an idle worker fetches its rest again once it has been far slower
  // than the others for a while (a third of a second at this clock). Each download is killed at
  // another moment of that, then resumed to its end.
  const std::int64_t length = 1000000;
  const std::int64_t q = length / 5;
  const std::string data = support::pattern_bytes(static_cast<std::size_t>(length), 14);
  const int kill_after_ms[] = {400, 500, 600, 700};
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const std::string path = "/f" + std::to_string(n);
    server.route(path, {support::split_probe(support::Reply::ok(data)),
                        support::Reply::ok(data).rate(1000000)});
    server.route_range(
        path, 2 * q,
        {support::Reply::ok(data).rate(1000).times(1), support::Reply::ok(data).rate(1000000)});
    const std::string dest = out.file("f" + std::to_string(n) + ".bin");
    const std::vector<std::string> env = {registry.environment_entry(),
                                          "QUENLO_TEST_URL=" + server.url(path),
                                          "QUENLO_TEST_DEST=" + dest};
    const int status = support::run_role_killed_after("hasty-downloader", env, kill_after_ms[n]);
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    if (const std::string record = record_of(server.url(path), dest); !record.empty()) {
      EXPECT_EQ(support::unfounded_claims(record, support::read_file(dest), data), "");
    }
    support::ChildProcess last;
    ASSERT_TRUE(last.start_role("hasty-downloader", env));
    ASSERT_EQ(last.wait(120000), 0);
    EXPECT_TRUE(support::read_file(dest) == data) << "file differs after the resume";
  }
}

}  // namespace
