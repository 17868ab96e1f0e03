// The progress update: the byte count, the "Percent" value and the DownloadProgress event.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "quenlo/quenlo.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/recording_events.h"
#include "support/registry_fixture.h"

namespace {

// Places segment positions into a job by hand, without server or workers, and checks the progress
// the job derives from them. Most tests call set() and then CheckComplete(), and read the result
// from the job's counters, the record and the events fake. The timer test reaches the same reports
// through messages that it dispatches on its own thread. Two kinds of progress event are compared:
// one with exact 64-bit counts, and one whose counts are scaled down together when the total
// exceeds 31 bits, which ScaleProgress is also tested for alone.
struct Segments {
  std::int64_t total;
  // The next offset each segment will fetch, so the byte at this offset is still missing.
  std::int64_t current[SEGMENT_COUNT];
  // The last byte of each range, but for the last segment the file size itself.
  std::int64_t to[SEGMENT_COUNT];
};

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Message m;
    platform::peek_message(m, false);  // this thread's queue, where the timer ticks arrive
    PrepareStore();
    // The record has to exist before an update, because percent() reads the value back from its
    // key.
    CreateRecord(path, 0);
    DownloadParams params;
    params.strRegKey = path;
    params.nMaxTries = 10;
    params.pEvents = events;
    job = std::make_shared<CDownloadJob>(params);
  }

  // Sets the total and, for each segment, position and end. Start offsets are not set, so the
  // expected counts follow from what is still missing.
  void set(const Segments& s) {
    job->m_nTotalLength = s.total;
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      job->m_segs[i].m_nCurrent = s.current[i];
      job->m_segs[i].m_nTo = s.to[i];
    }
  }

  // The (down, total) pairs of every progress report so far.
  std::vector<std::pair<std::int64_t, std::int64_t>> progress(
      support::RecordedReport::Kind kind = support::RecordedReport::kProgress) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& r : events->of(kind)) {
      out.emplace_back(r.down, r.total);
    }
    return out;
  }

  // Runs this thread's messages (the job's timer ticks) for `ms` real milliseconds.
  static void pump_for(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      platform::Message m;
      if (platform::wait_message(m, 10 * platform::testing::clock_speedup()))
        platform::dispatch_message(m);
    }
  }

  std::string percent() {
    CRegistryKey key;
    std::string value = "<none>";
    if (key.OpenKey(HKEY_CURRENT_USER, path)) key.QueryStringValue("Percent", value);
    return value;
  }

  support::ScopedRegistry registry;
  // Created with the fixture, because SetUp() hands it to the job.
  std::shared_ptr<support::RecordingEvents> events = std::make_shared<support::RecordingEvents>();
  const std::string path = std::string(kRecordPathPrefix) + "Down0";
  std::shared_ptr<CDownloadJob> job;
};

// The count is the size minus the bytes that some segment still has to fetch, with overlaps
// counted once. Half way, each of five segments lacks 1024 bytes: 10240 - 5120 = 5120. In the
// range taken over, slot 0 lacks 5000 to 6143 and slot 2 lacks 4500 to 4999: 1144 + 500 = 1644
// missing, so 8596 are in.
TEST_F(Progress, ReportsWhatTheSegmentsHave) {
  const struct {
    const char* name;
    Segments segments;
    std::int64_t downloaded;
    // Worked out in whole kibibytes, rounded down: 8596 bytes are 8 of 10, so "80%". The 900-byte
    // file is too small for that and uses bytes: 800 * 100 / 900 = 88.
    const char* percent;
    // Follows from missing bytes and not from the rounded percentage, which is held at 99 while
    // any are missing.
    bool complete;
  } cases[] = {
      {"half way",
       {10240, {1024, 3072, 5120, 7168, 9216}, {2047, 4095, 6143, 8191, 10240}},
       5120,
       "50%",
       false},
      {"all in",
       {10240, {2048, 4096, 6144, 8192, 10240}, {2047, 4095, 6143, 8191, 10240}},
       10240,
       "100%",
       true},
      {"a worker wrote past its end",
       {10240, {3000, 4096, 6144, 8192, 10240}, {2047, 4095, 6143, 8191, 10240}},
       10240,
       "100%",
       true},
      {"under one kibibyte",
       {10240, {1023, 2047, 4095, 6143, 8191}, {2047, 4095, 6143, 8191, 10240}},
       1023,
       "0%",
       false},
      // 10 of 10 whole kibibytes while 500 bytes are missing: the record must still resume.
      {"whole kibibytes but bytes missing",
       {10740, {2148, 4296, 6444, 8592, 10240}, {2147, 4295, 6443, 8591, 10740}},
       10240,
       "99%",
       false},
      {"small file complete", {3, {0, 0, 0, 0, 3}, {-1, -1, -1, -1, 3}}, 3, "100%", true},
      {"small file under way",
       {900, {180, 360, 540, 720, 800}, {179, 359, 539, 719, 900}},
       800,
       "88%",
       false},
      // Every byte counts once: a segment one byte short of its end is one byte short.
      {"last byte of a segment missing",
       {10240, {2048, 4095, 6144, 8192, 10240}, {2047, 4095, 6143, 8191, 10240}},
       10239,
       "90%",
       false},
      // A range taken over: slot 0 fetches the upper half of slot 2's range, whose end has
      // moved down; for a moment both may still name the same bytes, counted once.
      {"a range taken over",
       {10240, {5000, 4096, 4500, 8192, 10240}, {6143, 4095, 4999, 8191, 10240}},
       8596,
       "80%",
       false},
      {"a range taken over, both still naming its upper half",
       {10240, {5000, 4096, 4500, 8192, 10240}, {6143, 4095, 6143, 8191, 10240}},
       8596,
       "80%",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the reports of the case before, so that exactly one is expected below.
    events->clear();
    set(c.segments);
    EXPECT_EQ(job->CheckComplete(), c.complete ? TRUE : FALSE);
    EXPECT_EQ(percent(), c.percent);
    EXPECT_EQ(job->m_nDownloaded.load(), c.downloaded);
    EXPECT_EQ(job->m_nTotal.load(), c.segments.total);
    ASSERT_EQ(progress().size(), 1u);
    EXPECT_EQ(progress()[0], std::make_pair(c.downloaded, c.segments.total));
    // These totals fit 31 bits, so the scaled and the exact event carry the same numbers.
    EXPECT_EQ(progress(support::RecordedReport::kProgress64), progress());
  }
}

TEST_F(Progress, FilesPastTwoGibibytesCountExactlyAndReportScaled) {
  // 4 GiB + 12345 bytes, q = 858995928: every segment half-way through its range.
  const std::int64_t q = 858995928;
  Segments s{4294979641, {}, {}};
  std::int64_t expected = 0;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    // The first four ranges end one byte before the next begins; the last ends at the size.
    s.to[i] = i < 4 ? (i + 1) * q - 1 : s.total;
    s.current[i] = i * q + q / 2;
    // Adds q / 2 = 429497964 for each segment, 2147489820 in all, which is itself past 31 bits.
    expected += s.current[i] - i * q;
  }
  set(s);
  EXPECT_EQ(job->CheckComplete(), FALSE);
  EXPECT_EQ(job->m_nDownloaded.load(), expected);
  EXPECT_EQ(job->m_nTotal.load(), s.total);
  // Gives "50%": 2097158 * 100 / 4194316, with both sides in whole kibibytes.
  EXPECT_EQ(percent(), std::to_string(expected / 1024 * 100 / (s.total / 1024)) + "%");
  ASSERT_EQ(progress().size(), 1u);
  // One shift leaves a total of 2147489820, still above 2147483647, so both counts are shifted by
  // two: 536872455 of 1073744910.
  EXPECT_EQ(progress()[0], std::make_pair(expected >> 2, s.total >> 2));
  // Beside it, the exact counts.
  EXPECT_EQ(progress(support::RecordedReport::kProgress64),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{expected, s.total}}));
}

// Both counts are shifted right by the same number of bits until the total fits, which keeps their
// ratio. For INT64_MAX that takes 32 bits and leaves INT32_MAX. A count above zero that would
// shift to 0 is reported as 1.
TEST(ProgressScale, CountsFitThirtyOneBitsAndKeepTheirRatio) {
  const struct {
    std::int64_t down, total;
    std::int32_t scaled_down, scaled_total;
  } cases[] = {
      {5124, 10240, 5124, 10240},                        // small: exact
      {2147483647, 2147483647, 2147483647, 2147483647},  // the largest exact total
      {1, 2147483648, 1, 1073741824},                    // one byte never reads as none
      {2147483648, 2147483648, 1073741824, 1073741824},  // complete stays complete
      {3000000000, 4294979641, 750000000, 1073744910},   // shifted by two bits
      {INT64_MAX, INT64_MAX, INT32_MAX, INT32_MAX},      // the largest size of all
      {0, 4294979641, 0, 1073744910},
  };
  for (const auto& c : cases) {
    const ScaledProgress p = ScaleProgress(c.down, c.total);
    EXPECT_EQ(p.down, c.scaled_down) << c.down << " of " << c.total;
    EXPECT_EQ(p.total, c.scaled_total) << c.down << " of " << c.total;
    EXPECT_GT(p.total, 0);
    EXPECT_LE(p.down, p.total);
    // With nothing downloaded there is no ratio to compare; the exact check above covers it.
    if (c.down > 0 && c.total > 1024) {
      const double truth = static_cast<double>(c.down) / static_cast<double>(c.total);
      const double shown = static_cast<double>(p.down) / static_cast<double>(p.total);
      // The tolerance leaves room for the bits shifted out and for the single byte raised to 1.
      EXPECT_NEAR(shown, truth, 1e-6) << c.down << " of " << c.total;
    }
  }
}

// A report needs at least one byte and a known size. In the first case the whole file is still
// missing, so the count is 0; in the second the size itself is 0.
TEST_F(Progress, NothingIsReportedOutsideOneToTheSize) {
  const Segments cases[] = {
      {1000, {0, 0, 0, 0, 0}, {199, 399, 599, 799, 1000}},  // before any data: D = -1996
      {0, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},                // no worker has started
  };
  for (const auto& c : cases) {
    set(c);
    EXPECT_EQ(job->CheckComplete(), FALSE);
    EXPECT_EQ(percent(), "<none>");
    // The job's own total also stays at its initial 0, so the skipped update leaves no trace
    // there.
    EXPECT_EQ(job->m_nTotal.load(), 0);
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(progress(support::RecordedReport::kProgress64).empty());
  }
}

TEST_F(Progress, TimerTicksReportOnTheHostThread) {
  platform::testing::set_clock_speedup(10);
  job->create(nullptr, {});
  set({10240, {1024, 3072, 5120, 7168, 9216}, {2047, 4095, 6143, 8191, 10240}});
  job->StartTimer(TIMER_ELAPSED);
  pump_for(150);
  EXPECT_TRUE(progress().empty()) << "the elapsed-time timer reports nothing";
  job->StartTimer(TIMER_PROGRESS);
  pump_for(150);
  job->StopTimer(TIMER_PROGRESS);
  job->StopTimer(TIMER_ELAPSED);
  platform::testing::set_clock_speedup(1);
  const auto reports = events->reports();
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) {
    EXPECT_TRUE(r.kind == support::RecordedReport::kProgress ||
                r.kind == support::RecordedReport::kProgress64);
    EXPECT_EQ(r.thread, std::this_thread::get_id());
  }
}

}  // namespace
