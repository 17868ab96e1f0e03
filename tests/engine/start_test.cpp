// How a download starts and decides its end: empty files, a destination that cannot be made,
// character devices, a reused record's positions, and completion judged from one update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/automation/automation.h"
#include "records/RecordLayout.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/download_fixture.h"
#include "support/fault_file_system.h"
#include "support/recording_events.h"
#include "support/registry_fixture.h"
#include "support/registry_sqlite.h"

namespace {

using support::record_exists;
using support::record_value;
using support::Reply;
using Start = support::DownloadTest;

// A failed stat of whatever cause reads as absent, and a symbolic link counts by its target.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The BSTR belongs to the caller, so its text is copied out before it is freed; callers get a
// plain string they can search or print in a failure message.
std::string detail_of(CQuenloCtrl& control) {
  BSTR text = control.GetErrorDetail();
  std::string out = platform::bstr_to_string(text);
  platform::free_bstr(text);
  return out;
}

// A destination not there yet, and one where an old file stands.
struct DestinationCase {
  const char* name;
  bool dest_exists;
};
// The order matters where both cases share one path: the first download leaves its result at
// dest(), so "new destination" has to run before the case that expects a file there.
constexpr DestinationCase kDestinationCases[] = {{"new destination", false},
                                                 {"an old file in its place", true}};

TEST_F(Start, AnEmptyFileIsAFile) {
  server.route("/empty", Reply::status_only(200));  // "Content-Length: 0"
  for (const DestinationCase& c : kDestinationCases) {
    SCOPED_TRACE(c.name);
    if (c.dest_exists) {
      ASSERT_TRUE(support::write_file(dest(), "old bytes"));
    }
    // The server's count runs on across both cases, so each round compares against its own
    // starting value.
    const std::size_t before = server.request_count("/empty");
    ASSERT_EQ(host.download(server.url("/empty"), dest()), 1);
    EXPECT_EQ(g_nErrorCode.load(), ERR_SUCCESS);
    ASSERT_TRUE(exists(dest()));
    EXPECT_EQ(support::read_file(dest()), "");
    EXPECT_FALSE(record_exists(path_of_job())) << "the record is finished and removed";
    EXPECT_EQ(server.request_count("/empty") - before, 1u)
        << "the probe's answer is the whole file";
  }
}

TEST_F(Start, AFailedStartLeavesNoFileThatLooksComplete) {
  const std::string data = support::pattern_bytes(100000);
  server.route("/f", Reply::ok(data));
  for (const DestinationCase& c : kDestinationCases) {
    SCOPED_TRACE(c.name);
    // Each case has its own path, "out-new" or "out-old", so what one leaves behind cannot decide
    // the other.
    const std::string out = dir.file(std::string("out-") + (c.dest_exists ? "old" : "new"));
    if (c.dest_exists) {
      ASSERT_TRUE(support::write_file(out, "old bytes"));
    }
    auto files = std::make_shared<support::FaultFileSystem>();
    // The failure comes when the file is given its length, after the destination could be opened.
    // That is the moment when a full-sized file without its data might be left behind.
    files->fail_set_length(ENOSPC);
    host.control().SetFileSystem(files);
    ASSERT_EQ(host.download(server.url("/f"), out), 0);
    EXPECT_EQ(g_nErrorCode.load(), ERR_FILE_CREATE);
    const std::string detail = detail_of(host.control());
    EXPECT_NE(detail.find(out), std::string::npos) << detail;
    EXPECT_NE(detail.find("No space left on device"), std::string::npos) << detail;
    // The two cases clean up differently: a file that stood there before stays but is emptied, its
    // old bytes lost, while one made by this download is removed.
    if (c.dest_exists) {
      EXPECT_EQ(support::read_file(out), "") << "no file of the full size is left";
    } else {
      EXPECT_FALSE(exists(out)) << "the file this download created is gone";
    }
    host.control().SetFileSystem(nullptr);
  }
}

TEST_F(Start, ADestinationThatIsNoFileFailsAtOnce) {
  server.route("/f", Reply::ok(support::pattern_bytes(300000)));
  const struct {
    const char* name;
    const char* kind;  // what the path is: "fifo", "socket" or "directory"
    bool reader;       // a program holds the named pipe open for reading
  } cases[] = {
      {"a named pipe no program reads", "fifo", false},
      {"a named pipe with a reader", "fifo", true},
      {"a socket", "socket", false},
      {"a directory", "directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("dest-") + c.name);
    int held = -1;
    if (std::strcmp(c.kind, "fifo") == 0) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      if (c.reader) held = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else if (std::strcmp(c.kind, "socket") == 0) {
      held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    } else {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    const int finished = host.download(server.url("/f"), path, 10000);
    if (finished < 0) {
      // Stuck opening the pipe: a reader lets the open return, so the download can end.
      const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      host.wait_finished();
      if (reader >= 0) ::close(reader);
    }
    EXPECT_EQ(finished, 0) << "the download ends at once";
    EXPECT_EQ(g_nErrorCode.load(), ERR_FILE_CREATE);
    const std::string detail = detail_of(host.control());
    EXPECT_NE(detail.find(path), std::string::npos) << detail;
    EXPECT_NE(detail.find("not a regular file"), std::string::npos) << detail;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the path is left as it was";
    EXPECT_FALSE(S_ISREG(st.st_mode));
    if (held >= 0) ::close(held);
  }
}

TEST_F(Start, ACharacterDeviceIsWrittenWithoutTruncationOrReservation) {
  server.route("/f", Reply::ok(support::pattern_bytes(300000)));
  ASSERT_EQ(host.download(server.url("/f"), "/dev/null"), 1) << detail_of(host.control());
  EXPECT_EQ(g_nErrorCode.load(), ERR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  // Had the start deleted the path and created it anew, a regular file would stand here.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Start, AReusedRecordWhoseFileHasGoneStartsFromThePlanCommittedAtOnce) {
  // An earlier run left positions near the ends of its ranges, then its file was deleted.
  const std::string data = support::pattern_bytes(1000000, 5);
  PrepareStore();
  const std::string path = RecordPath(0);
  CreateRecord(path, 0);
  {
    CRegistryKey key;
    ASSERT_TRUE(key.OpenKey(HKEY_CURRENT_USER, path));
    key.SetStringValue(kValueFileName, dest());
    key.SetStringValue(kValueUrl, server.url("/f"));
    key.SetStringValue(kValuePercent, "90%");
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      // With i = 0 the old record says position 199990, end 199999; with i = 4 it says 999990 and
      // 1000000. Trusting these would fetch only the last few bytes of each range into a file that
      // no longer exists.
      key.SetStringValue(BreakLengthName(i), FormatLong((i + 1) * 200000 - 10));
      key.SetStringValue(ToLengthName(i), FormatLong((i + 1) * 200000 - (i < 4 ? 1 : 0)));
    }
  }
  // The old values have to reach the database before the start, so that new ones read from it
  // later show that the start itself replaced them.
  ASSERT_TRUE(platform::flush_registry() == platform::RegStatus::ok);
  // Every answer's body waits, so no worker writes a position of its own.
  server.route("/f", Reply::ok(data).stall(support::Stall::kInBody, std::chrono::milliseconds(-1)));
  host.start(server.url("/f"), dest());
  // One request per segment means planning is over, while the held bodies keep the positions from
  // moving during the checks below.
  ASSERT_TRUE(server.wait_for_requests(5));
  EXPECT_EQ(path_of_job(), path);
  // What the store holds (as another process would read it), not only this process's view.
  const auto stored = [&](const std::string& name) {
    return support::sqlite_command(registry.database_path(),
                                   "SELECT data FROM reg_entries WHERE path = "
                                   "'HKEY_CURRENT_USER\\" +
                                       path + "' AND name = '" + name + "'");
  };
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    SCOPED_TRACE(i);
    const std::string from = FormatLong(i * 200000);
    // For i = 0 the plan is 0 to 199999, for i = 3 it is 600000 to 799999. The last range ends at
    // 1000000, the file's length rather than its last byte's offset, as in the seeded values.
    const std::string to = FormatLong(i < 4 ? (i + 1) * 200000 - 1 : 1000000);
    EXPECT_EQ(record_value(path, BreakLengthName(i)), from);
    EXPECT_EQ(record_value(path, ToLengthName(i)), to);
    EXPECT_EQ(stored(BreakLengthName(i)), from);
    EXPECT_EQ(stored(ToLengthName(i)), to);
  }
  // Filled again over its old values.
  EXPECT_EQ(stored(kValuePercent), "0%");
  EXPECT_EQ(stored(kValueImage), "1");
  // Stopping comes before the release: bodies let go first could complete the download and leave
  // nothing to resume.
  host.control().StopDownload();
  server.release();
  ASSERT_TRUE(host.wait_finished());
  // The stopped run resumes from the plan, to the whole file.
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
}

// Reports that a progress tick on the host's thread would make meanwhile: right after the
// deciding update has reported its counts, a stale tick overwrites the job's shared sizes.
class StaleTick final : public DownloadEvents {
 public:
  // The sink goes into the job's parameters before the job exists, so it keeps a reference to the
  // caller's pointer and sees the job once that pointer is filled in.
  explicit StaleTick(CDownloadJob*& job) : job_(job) {}
  void Progress(std::int32_t, std::int32_t) override {
    // In the test below this would turn a full count of 10240 into 10239, so a completion check
    // that read the shared size again after reporting would find a byte missing.
    if (job_ != nullptr) job_->m_nDownloaded = job_->m_nDownloaded.load() - 1;
  }
  void Progress64(std::int64_t, std::int64_t) override {}
  void State(const std::string&) override {}
  void Outcome(std::int32_t, const std::string&) override {}
  void Finished(std::int32_t, const std::string&) override {}

 private:
  CDownloadJob*& job_;
};

TEST(Completion, IsDecidedFromTheDecidingUpdatesOwnCounts) {
  support::ScopedRegistry registry;
  PrepareStore();
  CreateRecord(RecordPath(0), 0);
  // Declared ahead of the parameters and the job, so it outlives the sink that refers to it.
  CDownloadJob* raw = nullptr;
  DownloadParams params;
  params.strRegKey = RecordPath(0);
  params.pEvents = std::make_shared<StaleTick>(raw);
  auto job = std::make_shared<CDownloadJob>(params);
  raw = job.get();
  job->m_nTotalLength = 10240;
  // Each position is the offset after the last byte received, so the first four ranges are full at
  // end + 1: 2048 against 2047. The last range's end is the total itself, so there position and
  // end are both 10240.
  const std::int64_t current[SEGMENT_COUNT] = {2048, 4096, 6144, 8192, 10240};
  const std::int64_t to[SEGMENT_COUNT] = {2047, 4095, 6143, 8191, 10240};
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    job->m_segs[i].m_nCurrent = current[i];
    job->m_segs[i].m_nTo = to[i];
  }
  // No worker or host thread runs here; the tick fires inside this call, through the job's own
  // progress report, which makes the interleaving repeatable.
  EXPECT_EQ(job->CheckComplete(), TRUE) << "every byte is in, whatever a tick wrote meanwhile";
  // Disarms the sink, so a later report finds no job to change.
  raw = nullptr;
}

}  // namespace
