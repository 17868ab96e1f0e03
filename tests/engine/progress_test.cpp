// The progress update: the byte count, the "Percent" value and the DownloadProgress event.
#include <gtest/gtest.h>

#include "engine/DownloadJob.h"
#include "platform/clock.h"
#include "quenlo/quenlo.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/download_host.h"
#include "support/registry_fixture.h"

namespace {

struct Segments {
  std::int32_t total;
  std::int32_t current[SEGMENT_COUNT];
  std::int32_t to[SEGMENT_COUNT];
};

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareStore();
    CreateRecord(path, 0);
    DownloadParams params;
    params.strRegKey = path;
    params.nMaxTries = 10;
    job = std::make_shared<CDownloadJob>(params);
  }

  void set(const Segments& s) {
    job->m_nTotalLength = s.total;
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      job->m_segs[i].m_nCurrent = s.current[i];
      job->m_segs[i].m_nTo = s.to[i];
    }
  }

  std::string percent() {
    CRegistryKey key;
    std::string value = "<none>";
    if (key.OpenKey(HKEY_CURRENT_USER, path)) key.QueryStringValue("Percent", value);
    return value;
  }

  support::ScopedRegistry registry;
  support::DownloadHost host;  // the control the events go to
  const std::string path = std::string(kRecordPathPrefix) + "Down0";
  std::shared_ptr<CDownloadJob> job;
};

TEST_F(Progress, ReportsWhatTheSegmentsHave) {
  const struct {
    const char* name;
    Segments segments;
    std::int32_t downloaded;
    const char* percent;
    bool complete;
  } cases[] = {
      {"half way", {10240, {1024, 3072, 5120, 7168, 9216}, {2047, 4095, 6143, 8191, 10240}},
       5124, "50%", false},
      {"all in", {10240, {2048, 4096, 6144, 8192, 10240}, {2047, 4095, 6143, 8191, 10240}},
       10240, "100%", true},
      {"a worker wrote past its end",
       {10240, {3000, 4096, 6144, 8192, 10240}, {2047, 4095, 6143, 8191, 10240}}, 10240, "100%",
       true},
      {"under one kibibyte",
       {10240, {1023, 2047, 4095, 6143, 8191}, {2047, 4095, 6143, 8191, 10240}}, 1023, "0%",
       false},
      // 10 of 10 whole kibibytes while 500 bytes are missing: the record must still resume.
      {"whole kibibytes but bytes missing",
       {10740, {2148, 4296, 6444, 8592, 10240}, {2147, 4295, 6443, 8591, 10740}}, 10240, "99%",
       false},
      {"small file complete", {3, {0, 0, 0, 0, 3}, {-1, -1, -1, -1, 3}}, 3, "100%", true},
      {"small file under way", {900, {180, 360, 540, 720, 800}, {179, 359, 539, 719, 900}}, 800,
       "88%", false},
      // A segment one byte short of its end counts in full in the sum, yet is not complete.
      {"last byte of a segment missing",
       {10240, {2048, 4095, 6144, 8192, 10240}, {2047, 4095, 6143, 8191, 10240}}, 10240, "99%",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear_events();
    set(c.segments);
    EXPECT_EQ(job->CheckComplete(), c.complete ? TRUE : FALSE);
    EXPECT_EQ(percent(), c.percent);
    EXPECT_EQ(job->m_nDownloaded.load(), c.downloaded);
    EXPECT_EQ(job->m_nTotal.load(), c.segments.total);
    ASSERT_EQ(host.progress().size(), 1u);
    EXPECT_EQ(host.progress()[0], std::make_pair(c.downloaded, c.segments.total));
  }
}

TEST_F(Progress, NothingIsReportedOutsideOneToTheSize) {
  const Segments cases[] = {
      {1000, {0, 0, 0, 0, 0}, {199, 399, 599, 799, 1000}},  // before any data: D = -1996
      {0, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},                 // no worker has started
  };
  for (const auto& c : cases) {
    set(c);
    EXPECT_EQ(job->CheckComplete(), FALSE);
    EXPECT_EQ(percent(), "<none>");
    EXPECT_EQ(job->m_nTotal.load(), 0);
    EXPECT_TRUE(host.progress().empty());
  }
}

TEST_F(Progress, TimerTicksReportOnTheHostThread) {
  platform::set_clock_speedup(10);
  job->create(nullptr, {});
  set({10240, {1024, 3072, 5120, 7168, 9216}, {2047, 4095, 6143, 8191, 10240}});
  job->StartTimer(TIMER_ELAPSED);
  host.pump_for(150);
  EXPECT_TRUE(host.progress().empty()) << "the elapsed-time timer reports nothing";
  job->StartTimer(TIMER_PROGRESS);
  host.pump_for(150);
  job->StopTimer(TIMER_PROGRESS);
  job->StopTimer(TIMER_ELAPSED);
  platform::set_clock_speedup(1);
  const auto events = host.events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.dispid, quenlo::kEventDownloadProgress);
    EXPECT_EQ(e.thread, host.host_thread());
  }
}

}  // namespace
