// What crosses the network: the probe's connection goes on as the first range's transfer, and a
// server that ignores ranges sends the file once over one connection, on a new download and on
// a resume alike. Traffic is counted at the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "engine/DownloadJob.h"
#include "quenlo/quenlo.h"
#include "support/child_process.h"
#include "support/download_fixture.h"
#include "support/fault_file_system.h"
#include "support/nginx.h"

namespace {

using support::Reply;
using Traffic = support::DownloadTest;

constexpr std::size_t kBigFile = 32 << 20;
// Each connection closed early costs what the server had already handed to the system.
constexpr double kMostTraffic = 1.05;
// Connections closed early: the system's buffers of loopback, and what a server sends while a
// slow (sanitizer) build reads late; 1.16 seen under ThreadSanitizer. A probe's answer left to
// run on past its range would cost close to twice the file.
constexpr double kCutShortTraffic = 1.25;

TEST_F(Traffic, TheProbesConnectionGoesOnAsTheFirstRangesTransfer) {
  const std::string data = support::pattern_bytes(kBigFile, 21);
  server.route("/f", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
  auto files = std::make_shared<support::FaultFileSystem>();
  host.control().SetFileSystem(files);
  ASSERT_EQ(host.download(server.url("/f"), dest(), 60000), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
  // One request a planned range, the probe's the first range's; any other request starts
  // inside a range (a slot that is done took over part of a slower one).
  std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
  PlanSegments(static_cast<std::int64_t>(kBigFile), from, to);
  std::map<std::string, int> asked;
  for (const auto& r : server.requests("/f")) ++asked[r.field("Range")];
  EXPECT_EQ(asked["bytes=0-"], 1) << "the probe asks from the first byte";
  for (int i = 1; i < SEGMENT_COUNT; ++i) {
    const std::string range = "bytes=" + std::to_string(from[i]) + "-" +
                              std::to_string(SegmentStopOffset(i, to[i], kBigFile) - 1);
    EXPECT_EQ(asked[range], 1) << range;
  }
  // Nothing asks for the first range again.
  for (const auto& [range, n] : asked) {
    EXPECT_FALSE(range.empty() || (range != "bytes=0-" && range.rfind("bytes=0-", 0) == 0))
        << range;
  }
  // No byte is written twice, also where a slot took over part of a range: the donor drops
  // what it had gathered past its new end.
  EXPECT_EQ(files->bytes_written_twice(), 0);
  EXPECT_EQ(files->bytes_written(), static_cast<std::int64_t>(kBigFile));
  // The probe's answer runs on past the first range: what the server had handed to the system
  // when it was closed is sent for nothing, a few MiB at most over loopback.
  EXPECT_LE(static_cast<double>(server.bytes_sent()), kCutShortTraffic * kBigFile)
      << server.bytes_sent();
}

TEST_F(Traffic, AServerWithoutRangesSendsTheFileOnceOverOneConnection) {
  support::TempDir www;
  const std::string data = support::pattern_bytes(kBigFile, 22);
  ASSERT_TRUE(support::write_file(www.file("f.bin"), data));
  support::Nginx nginx(www.path(), {}, {}, 0, "max_ranges 0;");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  ASSERT_EQ(host.download(nginx.url("/f.bin"), dest(), 60000), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
  // nginx logs a request once its connection has ended.
  ASSERT_TRUE(support::wait_until([&] { return !nginx.access_log().empty(); }));
  const std::string log = nginx.access_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_LE(static_cast<double>(nginx.body_bytes_sent()), kMostTraffic * kBigFile) << log;
}

TEST_F(Traffic, AResumeOnAServerWithoutRangesPassesOverWhatItHas) {
  support::TempDir www;
  constexpr std::size_t kSize = 4 << 20;
  const std::string data = support::pattern_bytes(kSize, 23);
  ASSERT_TRUE(support::write_file(www.file("f.bin"), data));
  support::Nginx nginx(www.path(), "2m", {}, 0, "max_ranges 0;");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  host.start(nginx.url("/f.bin"), dest());
  const auto position = [&] {
    const std::string value = support::record_value(path_of_job(), "BreakLength0");
    return value == "<missing>" ? 0L : std::stol(value);
  };
  ASSERT_TRUE(support::wait_until([&] {
    host.pump_for(20);
    return position() >= 400000;  // within segment 0's range, the first the connection carries
  }));
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
  ASSERT_EQ(g_nErrorCode.load(), ERR_FORCE_QUIT);
  const std::string path = path_of_job();
  std::int64_t have = 0;
  std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
  PlanSegments(static_cast<std::int64_t>(kSize), from, to);
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    have += std::stol(support::record_value(path, "BreakLength" + std::to_string(i))) - from[i];
  }
  ASSERT_GT(have, 0);

  // nginx logs the first run's request once it has seen its connection end.
  ASSERT_TRUE(support::wait_until([&] { return !nginx.access_log().empty(); }));
  const std::int64_t first_run = nginx.body_bytes_sent();

  auto files = std::make_shared<support::FaultFileSystem>();
  host.control().SetFileSystem(files);
  ASSERT_EQ(host.download(nginx.url("/f.bin"), dest(), 60000), 1);
  EXPECT_EQ(path_of_job(), path) << "the same record resumed";
  EXPECT_TRUE(support::read_file(dest()) == data);
  EXPECT_EQ(files->bytes_written(), static_cast<std::int64_t>(kSize) - have)
      << "bytes the record had were written again";
  ASSERT_TRUE(support::wait_until([&] {
    const std::string log = nginx.access_log();
    return std::count(log.begin(), log.end(), '\n') >= 2;
  }));
  EXPECT_LE(static_cast<double>(nginx.body_bytes_sent() - first_run), kMostTraffic * kSize)
      << nginx.access_log();
}

}  // namespace
