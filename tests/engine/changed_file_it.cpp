// A record knows what it describes: a server file or a destination that changed between a stop
// and a resume makes the download start again from the first byte, while a destination that is
// only newer (a stop right after a write) is checked and resumed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/automation/automation.h"
#include "quenlo/quenlo.h"
#include "support/child_process.h"
#include "support/download_fixture.h"
#include "support/nginx.h"

namespace {

using ChangedFile = support::DownloadTest;

// Sets the modification time of `path` `seconds` from now.
void set_time(const std::string& path, int seconds) {
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// Starts `url` into `dest`, lets it run until some bytes are in, then stops it. The server's rate
// must leave most of each range for later: nginx sends a second's worth at once, and a worker
// writes a range smaller than its buffer only once it is whole, or once no more has come or the
// oldest bytes have waited for a second.
void start_and_stop(support::DownloadHost& host, const std::string& url, const std::string& dest) {
  host.start(url, dest);
  // Judged on this download's own job: a progress event of the download before may still be
  // on its way.
  ASSERT_TRUE(support::wait_until([&] {
    host.pump_for(20);
    const std::shared_ptr<CDownloadJob> job = g_pJob;
    return job && job->m_task.m_strFileName == dest && job->m_nDownloaded.load() > 0;
  }));
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
  ASSERT_EQ(g_nErrorCode.load(), ERR_FORCE_QUIT);
}

TEST_F(ChangedFile, AChangedServerFileOrDestinationStartsAgain) {
  const std::string old_data = support::pattern_bytes(4 << 20, 1);
  const struct {
    const char* name;
    std::size_t new_size;  // of the served file after the stop; 0: unchanged
    bool replace_dest;     // the destination replaced by another file of the same size
  } cases[] = {
      {"same size, new content", 4 << 20, false},
      {"bigger", (4 << 20) + 333333, false},
      {"smaller", (3 << 20) + 7, false},
      {"destination replaced", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir files;
    ASSERT_TRUE(support::write_file(files.file("f.bin"), old_data));
    set_time(files.file("f.bin"), -3600);
    support::Nginx nginx(files.path(), "256k");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::string out = dir.file(std::string("out-") + std::to_string(&c - cases));
    start_and_stop(host, nginx.url("/f.bin"), out);

    std::string expected = old_data;
    if (c.new_size != 0) {
      expected = support::pattern_bytes(c.new_size, 2);
      ASSERT_TRUE(support::write_file(files.file("f.bin"), expected));
      set_time(files.file("f.bin"), -60);  // another time: another ETag and Last-Modified
    }
    if (c.replace_dest) {
      const std::string other = out + ".other";
      ASSERT_TRUE(support::write_file(other, std::string(old_data.size(), 'z')));
      ASSERT_EQ(std::rename(other.c_str(), out.c_str()), 0);
    }
    ASSERT_EQ(host.download(nginx.url("/f.bin"), out, 60000), 1);
    EXPECT_TRUE(support::read_file(out) == expected) << "the file is the server's, byte for byte";
    host.clear_events();
  }
}

TEST_F(ChangedFile, ADestinationOnlyNewerIsCheckedAndResumed) {
  const std::string data = support::pattern_bytes(4 << 20, 3);
  support::TempDir files;
  ASSERT_TRUE(support::write_file(files.file("f.bin"), data));
  support::Nginx nginx(files.path(), "256k");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  start_and_stop(host, nginx.url("/f.bin"), dest());
  const std::string path = path_of_job();
  const long q = static_cast<long>(data.size() / SEGMENT_COUNT);
  long breaks[SEGMENT_COUNT];
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    breaks[i] = std::stol(support::record_value(path, "BreakLength" + std::to_string(i)));
  }
  set_time(dest(), 120);  // newer than any write the record counts
  // nginx logs a request when its connection ends: the five workers of the first run, the
  // probe's connection being the first one's.
  const auto lines = [&] {
    const std::string log = nginx.access_log();
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  };
  ASSERT_TRUE(support::wait_until([&] { return lines() >= SEGMENT_COUNT; }));
  const std::size_t log_before = nginx.access_log().size();
  ASSERT_EQ(host.download(nginx.url("/f.bin"), dest(), 60000), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
  EXPECT_EQ(path_of_job(), path) << "the same record resumed";
  // Resumed, not started again: a segment well under way is asked for from at most one block
  // below its position (to compare), never from its start.
  const std::string log = nginx.access_log().substr(log_before);
  for (int i = 1; i < SEGMENT_COUNT; ++i) {
    if (breaks[i] <= i * q + RECEIVE_BLOCK_SIZE) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(log.find("bytes=" + std::to_string(i * q) + "-"), std::string::npos) << log;
    EXPECT_NE(log.find("bytes=" + std::to_string(breaks[i] - RECEIVE_BLOCK_SIZE) + "-"),
              std::string::npos)
        << log;
  }
}

TEST_F(ChangedFile, ASecondStartOfARunningDownloadIsRefusedAtOnce) {
  const std::string data = support::pattern_bytes(1000000, 4);
  server.route("/f", {support::split_probe(support::Reply::ok(data)),
                      support::Reply::ok(data).stall(support::Stall::kBeforeHeader)});
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(server.wait_for_requests(2));
  const std::shared_ptr<CDownloadJob> first = g_pJob;
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(host.wait_finished(5000)) << "the second start ends at once";
  EXPECT_FALSE(host.finished_ok());
  EXPECT_EQ(g_nErrorCode.load(), ERR_FILE_OPEN);
  BSTR text = host.control().GetErrorDetail();
  const std::string detail = platform::bstr_to_string(text);
  platform::free_bstr(text);
  EXPECT_NE(detail.find("process " + std::to_string(::getpid())), std::string::npos) << detail;
  EXPECT_EQ(first->m_bStop.load(), FALSE) << "the first runs on";
  server.release();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_TRUE(host.finished_ok());
  EXPECT_TRUE(support::read_file(dest()) == data);
}

}  // namespace
