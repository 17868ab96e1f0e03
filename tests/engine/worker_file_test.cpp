// The segment worker and its destination file: opening, stopping while it opens, write faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/child_process.h"
#include "support/download_fixture.h"
#include "support/fault_file_system.h"

namespace {

using support::Reply;
using WorkerFile = support::DownloadTest;

// Descriptors of this process open on `path`.
int descriptors_on(const std::string& path) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) ++count;
  }
  return count;
}

// A record that resumes `url` into `dest` from the plan's starts.
void make_resumable_record(const std::string& url, const std::string& dest) {
  PrepareStore();
  const std::string path = std::string(kRecordPathPrefix) + "Down0";
  CreateRecord(path, 0);
  CRegistryKey key;
  ASSERT_TRUE(key.OpenKey(HKEY_CURRENT_USER, path));
  key.SetStringValue("FileName", dest);
  key.SetStringValue("URL", url);
  key.SetStringValue("Percent", "40%");
}

TEST_F(WorkerFile, AResumeIntoANamedPipeEndsAtOnceAndLeavesNothingOpen) {
  // A resumable record whose destination is now a named pipe: no worker's open waits for a
  // reader (a stop while opens are slow is the next test's), each fails at once and holds
  // nothing; with a reader, each opens it and must close what it opened.
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  server.route("/f", Reply::ok(support::pattern_bytes(100000)));
  for (const bool reader_present : {false, true}) {
    SCOPED_TRACE(reader_present ? "a reader holds the pipe" : "no reader");
    const int reader =
        reader_present ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    make_resumable_record(server.url("/f"), fifo);
    ASSERT_EQ(host.download(server.url("/f"), fifo, 10000), 0);
    ASSERT_TRUE(g_pJob->WaitForThreads(10000));
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(descriptors_on(fifo), 0) << "a worker leaked its descriptor";
    for (int i = 0; i < SEGMENT_COUNT; ++i) EXPECT_EQ(g_pJob->m_pSegmentFile[i].load(), nullptr);
  }
}

TEST_F(WorkerFile, StopWhileOpensAreSlowReleasesEveryFileOnce) {
  const std::string data = support::pattern_bytes(200000);
  server.route("/f", Reply::ok(data));
  ASSERT_TRUE(support::write_file(dest(), std::string(data.size(), 'x')));
  make_resumable_record(server.url("/f"), dest());
  auto files = std::make_shared<support::FaultFileSystem>();
  files->hold_opens(1);  // the download thread's own open passes; the workers' wait
  host.control().SetFileSystem(files);
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(support::wait_until([&] { return files->opens_waiting() == SEGMENT_COUNT; }));
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_EQ(g_nErrorCode.load(), ERR_FORCE_QUIT);
  files->release_opens();
  ASSERT_TRUE(g_pJob->WaitForThreads(10000));
  EXPECT_EQ(files->open_files(), 0);
  EXPECT_EQ(files->bytes_written(), 0) << "a stopped worker wrote";
  EXPECT_EQ(server.request_count("/f"), 1u) << "a stopped worker connected";
}

TEST_F(WorkerFile, FailedWritesEndTheDownloadAndTheRecordClaimsOnlyWhatWasWritten) {
  const std::string data = support::pattern_bytes(1000000, 3);
  const struct {
    const char* name;
    std::int64_t limit;
    int code;
  } cases[] = {
      {"no space at the first write", 0, ENOSPC},
      {"no space midway, the last write short", 300000 + 123, ENOSPC},
      {"an I/O error midway", 500000, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f" + std::to_string(&c - cases);
    const std::string out = dir.file(path.substr(1));
    // Each segment gets 40000 bytes, then stalls until the writes have failed.
    server.route(path, {Reply::ok(data).times(1),
                        Reply::ok(data).stall(support::Stall::kInBody,
                                              std::chrono::milliseconds(300), 40000)});
    auto files = std::make_shared<support::FaultFileSystem>();
    files->fail_writes_after(c.limit, c.code);
    host.control().SetFileSystem(files);
    ASSERT_EQ(host.download(server.url(path), out), 0);
    EXPECT_EQ(g_nErrorCode.load(), ERR_FILE_OPEN);
    ASSERT_TRUE(g_pJob->WaitForThreads(10000));
    EXPECT_EQ(files->open_files(), 0);

    // Every byte the record claims is on the disk.
    EXPECT_EQ(support::unfounded_claims(path_of_job(), support::read_file(out), data), "");

    // Without the fault the same command resumes to the whole file.
    host.control().SetFileSystem(nullptr);
    ASSERT_EQ(host.download(server.url(path), out), 1);
    EXPECT_TRUE(support::read_file(out) == data);
  }
}

}  // namespace
