// StartDownload and StopDownload: which record a download takes, and stopping it.
#include <gtest/gtest.h>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "quenlo/quenlo.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/download_fixture.h"

namespace {

using support::Reply;

class StartStop : public support::DownloadTest {
 protected:
  // A record as an earlier run leaves it.
  void make_record(int n, const std::string& url, const std::string& dest,
                   const std::string& percent) {
    ASSERT_TRUE(support::write_record(n, url, dest, percent, true));
  }

  std::string value(const std::string& key_name, const std::string& name) {
    return support::record_value(std::string(kRecordPathPrefix) + key_name, name);
  }

  const std::string data = support::pattern_bytes(1000, 5);
};

TEST_F(StartStop, FirstDownloadOfAFreshStoreIsDown0) {
  server.route("/f", Reply::ok(data).stall(support::Stall::kBeforeHeader));
  host.start(server.url("/f"), dest());
  EXPECT_EQ(g_pJob->m_task.m_strRegKey, "Software\\Kovo\\DownLoad\\Down0");
  EXPECT_EQ(g_pJob->m_task.m_bResume, FALSE);
  EXPECT_EQ(g_pJob->m_task.m_nMaxTries, 10);
  EXPECT_EQ(g_pJob->m_task.m_nImage, 1);
  EXPECT_EQ(host.count(quenlo::kEventDownloadStarted), 1) << "fired before StartDownload returns";
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
}

TEST_F(StartStop, FinishedRecordMakesANewOneAndStaysUnchanged) {
  make_record(0, server.url("/f"), dest(), "100%");
  support::write_file(dest(), std::string(1000, 'x'));
  server.route("/f", Reply::ok(data));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_EQ(g_pJob->m_task.m_strRegKey, "Software\\Kovo\\DownLoad\\Down1");
  EXPECT_EQ(value("Down0", "Percent"), "100%");
  EXPECT_EQ(value("Down0", "BreakLength2"), "500") << "the old record is left as it was";
  EXPECT_TRUE(support::read_file(dest()) == data) << "downloaded anew from the first byte";
}

TEST_F(StartStop, UnfinishedRecordWhoseFileHasGoneStartsAgainUnderItsKey) {
  make_record(0, server.url("/f"), dest(), "40%");
  server.route("/f", Reply::ok(data));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_EQ(g_pJob->m_task.m_strRegKey, "Software\\Kovo\\DownLoad\\Down0");
  EXPECT_TRUE(support::read_file(dest()) == data);
  // From the first byte, over the probe's connection alone: a file this small is not split.
  std::vector<std::string> ranges;
  for (const auto& r : server.requests("/f")) ranges.push_back(r.field("Range"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-"}));
}

TEST_F(StartStop, UnfinishedRecordWithItsFileResumes) {
  make_record(0, server.url("/f"), dest(), "40%");
  // What the earlier run had written; the rest is still zero.
  std::string partial(1000, '\0');
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    partial.replace(static_cast<std::size_t>(i * 200), 100,
                    data.substr(static_cast<std::size_t>(i * 200), 100));
  }
  support::write_file(dest(), partial);
  server.route("/f", Reply::ok(data));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_EQ(g_pJob->m_task.m_bResume, TRUE);
  EXPECT_TRUE(support::read_file(dest()) == data);
  std::vector<std::string> ranges;
  for (const auto& r : server.requests("/f")) ranges.push_back(r.field("Range"));
  std::sort(ranges.begin(), ranges.end());
  // The probe asks for the first range still missing and fetches it.
  EXPECT_EQ(server.requests("/f").front().field("Range"), "bytes=100-199");
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=100-199", "bytes=300-399", "bytes=500-599",
                                              "bytes=700-799", "bytes=900-999"}));
}

TEST_F(StartStop, ErrorCodeKeepsThePreviousOutcomeUntilTheStopIsNoticed) {
  g_nErrorCode = ERR_TIMEOUT;
  server.route("/f",
               Reply::ok(data).stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 50));
  host.start(server.url("/f"), dest());
  EXPECT_EQ(host.control().GetErrorCode(), ERR_TIMEOUT);
  ASSERT_TRUE(server.wait_for_requests(1));
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_FALSE(host.finished_ok());
  EXPECT_EQ(host.control().GetErrorCode(), ERR_FORCE_QUIT);
}

TEST_F(StartStop, SecondDownloadRunsBesideTheFirstAndStopReachesOnlyIt) {
  const std::string big = support::pattern_bytes(200000, 9);
  // Each file small enough for one connection, whose answer stops after its first kilobyte.
  server.route("/one",
               Reply::ok(big).stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 1000));
  server.route("/two",
               Reply::ok(big).stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 1000));
  host.start(server.url("/one"), dir.file("one.bin"));
  const std::shared_ptr<CDownloadJob> first = g_pJob;
  host.start(server.url("/two"), dir.file("two.bin"));
  EXPECT_NE(first, g_pJob);
  ASSERT_TRUE(server.wait_for_requests(2));
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_EQ(host.count(quenlo::kEventDownloadFinished), 1) << "only the second has ended";
  EXPECT_EQ(first->m_bStop.load(), FALSE);
  server.release();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_TRUE(host.finished_ok()) << "the first runs on to its own end";
  EXPECT_TRUE(support::read_file(dir.file("one.bin")) == big);
}

TEST_F(StartStop, ProxyChangesDuringADownloadDoNotReachIt) {
  server.route("/f",
               Reply::ok(data).stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 10));
  host.start(server.url("/f"), dest());
  host.control().SetUseProxy(TRUE);
  host.control().SetProxyInfo("127.0.0.1", 1);
  EXPECT_FALSE(g_pJob->m_proxy.bUse);
  server.release();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_TRUE(host.finished_ok());
  EXPECT_TRUE(support::read_file(dest()) == data);
}

TEST_F(StartStop, CredentialsChangeNothing) {
  server.route("/f", Reply::ok(data));
  host.control().StartDownload(server.url("/f"), dest(), "alice", "s3cret");
  ASSERT_TRUE(host.wait_finished());
  g_pJob->WaitForThreads(60000);
  EXPECT_TRUE(host.finished_ok());
  for (const auto& r : server.requests("/f")) {
    EXPECT_EQ(r.raw.find("alice"), std::string::npos);
    EXPECT_EQ(r.raw.find("s3cret"), std::string::npos);
    EXPECT_FALSE(r.has_field("Authorization"));
  }
}

TEST_F(StartStop, StopWithoutADownloadDoesNothing) {
  g_pJob.reset();
  host.control().StopDownload();
  host.pump_for(20);
  EXPECT_EQ(host.count(quenlo::kEventDownloadFinished), 0);
  EXPECT_EQ(g_nErrorCode.load(), ERR_SUCCESS);
}

}  // namespace
