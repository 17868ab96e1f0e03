// Downloads that one connection carries: replies of unknown size (chunked, or read to the
// server's close) over the probe's own connection. Such servers send the whole reply whatever
// the Range field asks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "quenlo/quenlo.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/http_server.h"
#include "support/recording_events.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using support::RangeMode;
using support::RecordedReport;
using support::Reply;

class OneConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::set_clock_speedup(10);
    ASSERT_TRUE(server.ok());
    PrepareStore();
  }
  void TearDown() override {
    server.release();
    if (job) {
      EXPECT_TRUE(job->WaitForThreads(60000 * platform::testing::clock_speedup()));
    }
    platform::testing::set_clock_speedup(1);
  }

  // Runs a new download of `url` into `dest` on a fresh record, reporting to a fresh fake, and
  // waits for its end.
  void download(const std::string& url, const std::string& dest) {
    start(url, dest);
    // ASSERT macros return from the function they stand in, which therefore has to be void.
    ASSERT_TRUE(events->wait_finished(std::chrono::seconds(60)));
    ASSERT_TRUE(job->WaitForThreads(60000));
  }

  void start(const std::string& url, const std::string& dest) {
    if (job) {
      // The last run's threads must have ended before its job, events and path are replaced below.
      ASSERT_TRUE(job->WaitForThreads(60000));
    }
    events = std::make_shared<support::RecordingEvents>();
    // The counter gives each run a key of its own (Down0, Down1, ...), so record_exists() cannot
    // find one left by an earlier case.
    path = std::string(kRecordPathPrefix) + "Down" + std::to_string(next_record++);
    CreateRecord(path, 0);
    DownloadParams params;
    params.strFileName = dest;
    params.strUrl = url;
    params.strRegKey = path;
    // This is the number of requests that the failing routes below are expected to see.
    params.nMaxTries = 10;
    params.nImage = 1;
    params.pEvents = events;
    job = std::make_shared<CDownloadJob>(params);
    job->create(nullptr, {});
    // A heap copy of the shared_ptr goes through the raw thread argument, giving the thread a
    // reference besides the fixture's. The fixture does not delete this copy.
    auto* param = new std::shared_ptr<CDownloadJob>(job);
    platform::ThreadHandle thread = platform::start_thread(DownloadThreadProc, param);
    ASSERT_TRUE(thread);
    // The job receives the handle by move, so the local one must not be used afterwards.
    job->SetDownloadThread(std::move(thread));
  }

  // Looks up the path of the latest start(); records of earlier runs are out of its reach.
  bool record_exists() const {
    CRegistryKey key;
    return key.OpenKey(HKEY_CURRENT_USER, path) != FALSE;
  }
  std::string finished_detail() const {
    const auto finished = events->of(RecordedReport::kFinished);
    return finished.empty() ? "<none>" : finished.back().text;
  }

  // Members are destroyed in reverse order: the fixture lets go of the job first, while events,
  // server, directory and registry still exist.
  support::ScopedRegistry registry;
  support::TempDir dir;
  support::HttpServer server;
  std::string path;
  int next_record = 0;
  std::shared_ptr<support::RecordingEvents> events;
  std::shared_ptr<CDownloadJob> job;
};

TEST_F(OneConnection, RepliesOfUnknownSizeArriveWholeOverTheProbesConnection) {
  // One byte over a round size leaves a short last chunk: 300 chunks of 1000 bytes and one of a
  // single byte.
  const std::string data = support::pattern_bytes(300001, 3);
  const struct {
    const char* name;
    Reply reply;
    std::string body;
    bool unverified;  // ended by the close alone
  } cases[] = {
      {"chunked, small chunks", Reply::ok(data).chunked(1000).range(RangeMode::kIgnore), data,
       false},
      {"chunked, chunks across receives",
       Reply::ok(data).chunked(65536 + 7).range(RangeMode::kIgnore), data, false},
      {"no length, read to the close",
       Reply::ok(data).no_content_length().range(RangeMode::kIgnore), data, true},
      {"HTTP/1.0 without fields", Reply::raw("HTTP/1.0 200 OK\r\n\r\n", data), data, true},
      {"empty, read to the close", Reply::ok("").no_content_length().range(RangeMode::kIgnore), "",
       true},
      {"empty, chunked",
       Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers into the array, so the pointer difference is the case's index: the routes are /u0,
    // /u1 and so on, the files u0, u1.
    const std::string route = "/u" + std::to_string(&c - cases);
    const std::string out = dir.file(route.substr(1));
    server.route(route, c.reply);
    download(server.url(route), out);
    EXPECT_EQ(events->finished_code(), ERR_SUCCESS) << finished_detail();
    EXPECT_TRUE(support::read_file(out) == c.body);
    EXPECT_EQ(server.request_count(route), 1u) << "the probe's connection carries the body";
    // A position of 0 means the detail begins with these words; a text without them gives npos and
    // compares as false.
    EXPECT_EQ(finished_detail().find("size unverified") == 0, c.unverified) << finished_detail();
    EXPECT_FALSE(record_exists());

    // Without a size only the exact counts are told, against a total of 0.
    EXPECT_TRUE(events->of(RecordedReport::kProgress).empty());
    const auto progress = events->of(RecordedReport::kProgress64);
    for (const auto& p : progress) EXPECT_EQ(p.total, 0);
    // An empty body may end without a progress report, so the last count is compared just for the
    // others.
    if (!c.body.empty()) {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back().down, static_cast<std::int64_t>(c.body.size()));
    }
  }
}

TEST_F(OneConnection, ABodyOfUnknownSizeCutShortStartsAgainFromItsFirstByte) {
  const std::string data = support::pattern_bytes(200000, 4);
  // The first answer is longer than the file and cut; the second is whole.
  const std::string longer = data + support::pattern_bytes(50000, 5);
  // The cut answer serves one request; the next request gets the whole reply.
  server.route(
      "/f", {Reply::ok(longer).chunked(4096).range(RangeMode::kIgnore).drop_after(150000).times(1),
             Reply::ok(data).chunked(4096).range(RangeMode::kIgnore)});
  download(server.url("/f"), dir.file("f"));
  EXPECT_EQ(events->finished_code(), ERR_SUCCESS) << finished_detail();
  EXPECT_TRUE(support::read_file(dir.file("f")) == data);
  const auto requests = server.requests("/f");
  ASSERT_EQ(requests.size(), 2u);
  // Without a Range field the second request asks for the file from byte 0, whatever the first one
  // brought.
  EXPECT_FALSE(requests[1].has_field("Range")) << "nothing of an unknown size resumes";

  // Every answer cut short: the download fails, and its record does not stay to resume.
  server.route("/g", Reply::ok(data).chunked(4096).range(RangeMode::kIgnore).drop_after(1000));
  download(server.url("/g"), dir.file("g"));
  EXPECT_EQ(events->finished_code(), ERR_TIMEOUT);
  EXPECT_NE(finished_detail().find("before the last chunk"), std::string::npos)
      << finished_detail();
  // The cut reply has no times() limit, so all ten tries allowed by nMaxTries meet it.
  EXPECT_EQ(server.request_count("/g"), 10u);
  EXPECT_FALSE(record_exists());
}

// A missing length is accepted as unknown, but one that is present and unreadable, or given twice
// with different values, fails the attempt. no_content_length() is called first so that the bad
// fields stand alone.
TEST_F(OneConnection, ALengthThatIsNoNumberIsNoUnknownSize) {
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"not a number", Reply::ok("abc").no_content_length().field("Content-Length", "3x")},
      {"two values", Reply::ok("abc")
                         .no_content_length()
                         .field("Content-Length", "3")
                         .field("Content-Length", "4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string route = "/n" + std::to_string(&c - cases);
    server.route(route, c.reply);
    download(server.url(route), dir.file(route.substr(1)));
    EXPECT_EQ(events->finished_code(), ERR_CONNECT);
    EXPECT_EQ(server.request_count(route), 10u) << "every attempt fails";
  }
}

TEST_F(OneConnection, AStoppedDownloadOfUnknownSizeLeavesNoRecordToResume) {
  const std::string data = support::pattern_bytes(300000, 6);
  server.route("/f", Reply::ok(data)
                         .no_content_length()
                         .range(RangeMode::kIgnore)
                         .stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 100000));
  // start() returns while the download is running, which download() would not.
  start(server.url("/f"), dir.file("f"));
  // Wait until the first bytes are in, then stop as StopDownload does.
  for (int i = 0; i < 1000 && job->m_nStreamBytes.load() < 100000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(job->m_nStreamBytes.load(), 100000);
  // The flag is raised first, so it is already set when the workers are stopped.
  job->m_bStop = TRUE;
  job->StopWorkers();
  ASSERT_TRUE(events->wait_finished(std::chrono::seconds(30)));
  EXPECT_EQ(events->finished_code(), ERR_FORCE_QUIT);
  EXPECT_FALSE(record_exists());
}

}  // namespace
