// A download reports through its events interface alone: a job started without any control
// tells a recording fake its progress, a worker's outcome and its end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/DownloadJob.h"
#include "platform/net/socket.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/testing/faults.h"
#include "quenlo/quenlo.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/http_server.h"
#include "support/recording_events.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using support::RecordedReport;
using support::Reply;

class EngineEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::set_clock_speedup(10);
    ASSERT_TRUE(server.ok());
    PrepareStore();
    CreateRecord(path, 0);
  }
  void TearDown() override {
    server.release();
    if (job) {
      EXPECT_TRUE(job->WaitForThreads(60000 * platform::testing::clock_speedup()));
    }
    platform::testing::set_clock_speedup(1);
  }

  // Starts a download of `url` into `dest` on the record at `path`, as the control would, but
  // reporting to the fake; `resume` as for a found record whose file exists.
  void start(const std::string& url, const std::string& dest, bool resume = false) {
    DownloadParams params;
    params.strFileName = dest;
    params.strUrl = url;
    params.strRegKey = path;
    params.nMaxTries = 10;
    params.bResume = resume ? TRUE : FALSE;
    params.nImage = 1;
    params.pEvents = events;
    job = std::make_shared<CDownloadJob>(params);
    job->create(nullptr, {});
    auto* param = new std::shared_ptr<CDownloadJob>(job);
    platform::ThreadHandle thread = platform::start_thread(DownloadThreadProc, param);
    ASSERT_TRUE(thread);
    job->SetDownloadThread(std::move(thread));
  }

  support::ScopedRegistry registry;
  support::TempDir dir;
  support::HttpServer server;
  const std::string path = std::string(kRecordPathPrefix) + "Down0";
  std::shared_ptr<support::RecordingEvents> events = std::make_shared<support::RecordingEvents>();
  std::shared_ptr<CDownloadJob> job;
};

TEST_F(EngineEvents, ACleanDownloadReportsProgressThenItsEndOnce) {
  const std::string data = support::pattern_bytes(300001);
  server.route("/f", Reply::ok(data));
  start(server.url("/f"), dir.file("out.bin"));
  ASSERT_TRUE(events->wait_finished(std::chrono::seconds(30)));
  ASSERT_TRUE(job->WaitForThreads(60000));
  EXPECT_TRUE(support::read_file(dir.file("out.bin")) == data);

  const auto reports = events->reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().kind, RecordedReport::kFinished) << "the end is the last report";
  EXPECT_EQ(events->of(RecordedReport::kFinished).size(), 1u);
  EXPECT_EQ(events->finished_code(), ERR_SUCCESS);
  const auto progress = events->of(RecordedReport::kProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().down, 300001);
  EXPECT_EQ(progress.back().total, 300001);
}

TEST_F(EngineEvents, AWorkerThatCannotOpenTheFileReportsBeforeTheEnd) {
  // A resumed record whose destination is a directory: it exists, but no worker can write it.
  const std::string target = dir.file("a-directory");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  server.route("/f", Reply::ok(support::pattern_bytes(1000)));
  start(server.url("/f"), target, /*resume=*/true);
  ASSERT_TRUE(events->wait_finished(std::chrono::seconds(30)));
  ASSERT_TRUE(job->WaitForThreads(60000));

  const auto reports = events->reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(events->finished_code(), ERR_FILE_OPEN);
  const auto outcomes = events->of(RecordedReport::kOutcome);
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.front().code, ERR_FILE_OPEN);
  EXPECT_NE(outcomes.front().thread, reports.back().thread) << "told by the worker itself";
}

TEST_F(EngineEvents, AJobWithoutEventsRunsToItsEnd) {
  events.reset();
  const std::string data = support::pattern_bytes(5000);
  server.route("/f", Reply::ok(data));
  start(server.url("/f"), dir.file("out.bin"));
  ASSERT_TRUE(job->WaitForThreads(60000));
  EXPECT_TRUE(support::read_file(dir.file("out.bin")) == data);
}

// Each step is told as it begins: "connecting" only once the name has resolved, so a slow
// resolver shows as resolving, not as a connection that does not come.
TEST_F(EngineEvents, TheProbeTellsResolvingThenConnectingOnceTheNameResolved) {
  // What the probe had told when the resolver was asked; the resolver runs on the probe thread.
  struct Seen {
    platform::Mutex mutex;
    std::vector<std::string> states GUARDED_BY(mutex);
  } seen;
  platform::testing::set_resolver([&](const std::string& host, std::vector<std::string>& found) {
    if (host != "files.example.test") return false;
    platform::MutexLock lock(seen.mutex);
    if (seen.states.empty()) {
      for (const auto& r : events->of(RecordedReport::kState)) seen.states.push_back(r.text);
    }
    found = {"127.0.0.1"};
    return true;
  });
  const std::string data = support::pattern_bytes(5000);
  server.route("/f", Reply::ok(data));
  const std::string peer = "files.example.test:" + std::to_string(server.port());
  start("http://" + peer + "/f", dir.file("out.bin"));
  const bool finished = events->wait_finished(std::chrono::seconds(30));
  const bool ended = job->WaitForThreads(60000);
  platform::testing::set_resolver({});
  ASSERT_TRUE(finished && ended);
  EXPECT_EQ(events->finished_code(), ERR_SUCCESS);
  {
    platform::MutexLock lock(seen.mutex);
    EXPECT_EQ(seen.states, std::vector<std::string>{"resolving files.example.test"});
  }
  std::vector<std::string> states;
  for (const auto& r : events->of(RecordedReport::kState)) states.push_back(r.text);
  EXPECT_EQ(states,
            (std::vector<std::string>{"resolving files.example.test", "connecting to " + peer,
                                      "waiting for reply from " + peer}));
}

// A worker turned away by a busy server says once per wait how long it waits, for whom and why.
TEST_F(EngineEvents, AWorkerThatWaitsForABusyServerSaysSoOncePerWait) {
  const std::string data = support::pattern_bytes(500000);
  const std::int64_t q = 500000 / SEGMENT_COUNT;
  // Every range comes slowly, so none is done and takes over the waiting one meanwhile.
  server.route("/f", Reply::ok(data).rate(200000));
  server.route_range("/f", q,
                     {Reply::status_only(503).field("Retry-After", "2").times(1),
                      Reply::status_only(503).times(1), Reply::ok(data).rate(200000)});
  start(server.url("/f"), dir.file("out.bin"));
  ASSERT_TRUE(events->wait_finished(std::chrono::seconds(30)));
  EXPECT_EQ(events->finished_code(), ERR_SUCCESS);
  std::vector<std::string> waits;
  for (const auto& r : events->of(RecordedReport::kState)) {
    if (r.text.rfind("waiting ", 0) == 0 && r.text.rfind("waiting for reply", 0) != 0) {
      waits.push_back(r.text);
    }
  }
  // The first wait is what Retry-After asked for; the second the back-off's, doubled.
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(waits,
            (std::vector<std::string>{"waiting 2 s for " + peer + " (503 Service Unavailable)",
                                      "waiting 1 s for " + peer + " (503 Service Unavailable)"}));
}

}  // namespace
