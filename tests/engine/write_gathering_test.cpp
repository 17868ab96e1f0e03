// Segment workers gather received blocks and write them a mebibyte at a time; positions and the
// record count only bytes that reached the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "records/RecordLayout.h"
#include "support/child_process.h"
#include "support/download_fixture.h"
#include "support/fault_file_system.h"
#include "support/temp_dir.h"

namespace {

using support::Reply;
using WriteGathering = support::DownloadTest;
using Writes = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The exclusive ends of the plan's segments for a file of `length` bytes.
std::vector<std::int64_t> segment_stops(std::int64_t length) {
  std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
  PlanSegments(length, from, to);
  std::vector<std::int64_t> stops;
  for (int i = 0; i < SEGMENT_COUNT; ++i) stops.push_back(SegmentStopOffset(i, to[i], length));
  return stops;
}

// Every write that is not a whole WRITE_BLOCK_SIZE, unless it ends a segment; empty when none.
std::string small_writes(const Writes& writes, const std::vector<std::int64_t>& stops) {
  std::string found;
  for (const auto& [offset, size] : writes) {
    if (size == WRITE_BLOCK_SIZE) continue;
    if (std::find(stops.begin(), stops.end(), offset + size) != stops.end()) continue;
    found += std::to_string(size) + " bytes at " + std::to_string(offset) + "\n";
  }
  return found;
}

TEST_F(WriteGathering, BlocksReachTheFileAMebibyteAtATime) {
  // At the real clock's pace: a pause in a slow build's receives is no idle second.
  platform::testing::set_clock_speedup(1);
  // Segments of 1.2 MiB: one whole write each, then the rest at the segment's end.
  const std::string data = support::pattern_bytes(6 * WRITE_BLOCK_SIZE + 7, 21);
  const auto stops = segment_stops(static_cast<std::int64_t>(data.size()));
  const struct {
    const char* name;
    std::vector<Reply> script;
  } cases[] = {
      {"ranges honoured", {Reply::ok(data)}},
      // One connection carries the whole file, gathering each range's bytes.
      {"ranges ignored",
       {Reply::ok(data).times(1), Reply::ok(data).range(support::RangeMode::kIgnore)}},
      {"ranges ignored, chunked",
       {Reply::ok(data).times(1),
        Reply::ok(data).range(support::RangeMode::kIgnore).chunked(70001)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f" + std::to_string(&c - cases);
    const std::string out = dir.file(path.substr(1));
    server.route(path, c.script);
    auto files = std::make_shared<support::FaultFileSystem>();
    host.control().SetFileSystem(files);
    ASSERT_EQ(host.download(server.url(path), out), 1);
    EXPECT_TRUE(support::read_file(out) == data);
    const Writes writes = files->writes();
    // A range taken over by an idle worker ends where the taker's request starts.
    auto ends = stops;
    std::size_t moved = 0;
    for (long start : support::requested_starts(server.requests(path))) {
      if (start > 0 && std::find(stops.begin(), stops.end(), start) == stops.end()) {
        ends.push_back(start);
        ++moved;
      }
    }
    EXPECT_EQ(small_writes(writes, ends), "");
    EXPECT_LE(writes.size(), 2u * (SEGMENT_COUNT + moved));
  }
}

TEST_F(WriteGathering, GatheredBytesReachTheFileOnceNoMoreComeForASecond) {
  const std::string data = support::pattern_bytes(1000000, 22);
  // Every segment gets 100000 bytes, then its connection stays open and silent.
  // The probe's connection is the first segment's.
  server.route(
      "/f", Reply::ok(data).stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 100000));
  auto files = std::make_shared<support::FaultFileSystem>();
  host.control().SetFileSystem(files);
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(server.wait_for_requests(SEGMENT_COUNT));
  ASSERT_TRUE(support::wait_until([&] {
    host.pump_for(5);
    return files->writes().size() >= SEGMENT_COUNT;
  }));
  EXPECT_EQ(server.active_connections(), SEGMENT_COUNT) << "a write waited for the body's end";
  Writes writes = files->writes();
  std::sort(writes.begin(), writes.end());
  const Writes expected = {
      {0, 100000}, {200000, 100000}, {400000, 100000}, {600000, 100000}, {800000, 100000}};
  EXPECT_EQ(writes, expected);
  // The record follows the writes.
  const std::string path = path_of_job();
  ASSERT_TRUE(support::wait_until([&] {
    host.pump_for(5);
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      if (support::record_value(path, BreakLengthName(i)) != std::to_string(i * 200000 + 100000))
        return false;
    }
    return true;
  }));
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
}

TEST_F(WriteGathering, AStopDropsGatheredBytesAndTheRecordResumesByteExact) {
  // At the real clock's pace, so that gathered bytes wait a whole second before their write.
  platform::testing::set_clock_speedup(1);
  const std::string data = support::pattern_bytes(2000000, 23);
  // The probe's connection is the first segment's.
  server.route("/f", {Reply::ok(data)
                          .stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 150000)
                          .times(SEGMENT_COUNT),
                      Reply::ok(data)});
  auto files = std::make_shared<support::FaultFileSystem>();
  host.control().SetFileSystem(files);
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(server.wait_for_requests(SEGMENT_COUNT));
  const auto asked = std::chrono::steady_clock::now();
  host.pump_for(200);  // the workers receive their 150000 bytes and gather them
  host.control().StopDownload();
  const bool soon = std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(800);
  ASSERT_TRUE(host.wait_finished());
  EXPECT_EQ(g_nErrorCode.load(), ERR_FORCE_QUIT);
  ASSERT_TRUE(g_pJob->WaitForThreads(10000));
  const std::string path = path_of_job();
  if (soon) {
    // Stopped before any gathered block was due: nothing was written, nothing is claimed.
    EXPECT_EQ(files->bytes_written(), 0);
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      EXPECT_EQ(support::record_value(path, BreakLengthName(i)), std::to_string(i * 400000));
    }
  }
  EXPECT_EQ(support::unfounded_claims(path, support::read_file(dest()), data), "");
  long breaks[SEGMENT_COUNT];
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    breaks[i] = std::stol(support::record_value(path, BreakLengthName(i)));
  }

  const std::size_t before = server.request_count("/f");
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_EQ(path_of_job(), path) << "the same record resumes";
  EXPECT_TRUE(support::read_file(dest()) == data);
  const auto all = server.requests("/f");
  auto starts = support::requested_starts(
      std::vector<support::RecordedRequest>(all.begin() + static_cast<long>(before), all.end()));
  // The probe asks for the first range still missing and goes on as its transfer; each range is
  // asked again from where its record stood. A worker done early may also take over the rest of
  // a slower range, a request that starts above that range's break.
  std::sort(starts.begin(), starts.end());
  EXPECT_TRUE(std::includes(starts.begin(), starts.end(), std::begin(breaks), std::end(breaks)))
      << ::testing::PrintToString(starts);
  for (const long start : starts) {
    EXPECT_GE(start, breaks[0]) << "nothing below the first range's break is asked again";
  }
}

}  // namespace
