// A running download holds its record across processes: a second `quenlo get` of the same URL
// into the same file, while the first runs, fails at once with code 5 and names the process
// that runs it; the first goes on untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quenlo_command.h"
#include "support/command_fixture.h"
#include "support/nginx.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr int kFileOpen = 5;
// About two seconds over five connections of 512 KiB/s: long enough to start a second run.
constexpr std::size_t kSlowSize = 5 << 20;
constexpr const char kSlowRate[] = "512k";

using RecordHold = support::CommandTest;

// Running once its workers have the file at its full length.
bool WaitUntilRunning(const std::string& dest) {
  return support::wait_until(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(dest, ec) == kSlowSize && !ec;
      },
      10000);
}

TEST_F(RecordHold, ASecondRunWhileTheFirstRunsFailsAtOnceNamingIt) {
  const std::string data = serve("slow.bin", kSlowSize);
  START_NGINX(nginx, www_.path(), kSlowRate);
  const std::string url = nginx.url("/slow.bin");
  const std::string dest = out_.file("slow.bin");

  support::QuenloProcess first;
  ASSERT_TRUE(first.start({"get", url, dest}, env()));
  // Running once its workers have the file at its full length.
  ASSERT_TRUE(support::wait_until(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(dest, ec) == kSlowSize && !ec;
      },
      10000));

  const auto started = steady_clock::now();
  const support::CommandResult second = support::run_quenlo({"get", url, dest}, env());
  const auto took = duration_cast<milliseconds>(steady_clock::now() - started);
  EXPECT_EQ(second.status, kFileOpen) << second.err;
  EXPECT_NE(second.err.find("is running already, in process " + std::to_string(first.pid())),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  // At once: it neither waits for the first nor fetches anything itself.
  EXPECT_LT(took, 1500ms);

  // The same URL into another file is another download and runs beside it.
  const std::string other = out_.file("other.bin");
  const support::CommandResult beside = support::run_quenlo({"get", url, other}, env());
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_TRUE(support::read_file(other) == data);

  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_TRUE(support::read_file(dest) == data) << "the first download's file differs";
  // Once the first has ended the record is free: the next run starts and completes.
  const support::CommandResult after = support::run_quenlo({"get", url, dest}, env());
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(support::read_file(dest) == data);
}

// Two runs started at the same moment: the one that loses the race for the store finds the
// other's record held, however soon after the other made it, instead of making a second record
// and writing the same file beside it.
TEST_F(RecordHold, TwoRunsStartedTogetherNeverBothRun) {
  const std::string data = serve("slow.bin", kSlowSize);
  START_NGINX(nginx, www_.path(), kSlowRate);
  const std::string url = nginx.url("/slow.bin");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dest = out_.file("together" + std::to_string(round));
    support::QuenloProcess a;
    support::QuenloProcess b;
    ASSERT_TRUE(a.start({"get", url, dest}, env()));
    ASSERT_TRUE(b.start({"get", url, dest}, env()));
    const int status_a = a.wait();
    const int status_b = b.wait();
    const bool a_ran = status_a == 0 && status_b == kFileOpen;
    const bool b_ran = status_b == 0 && status_a == kFileOpen;
    EXPECT_TRUE(a_ran || b_ran) << "exit statuses " << status_a << " and " << status_b << "\n"
                                << a.err() << b.err();
    EXPECT_TRUE(support::read_file(dest) == data);
  }
  // Every download finished: no record is left behind.
  const support::CommandResult records = support::run_quenlo({"records"}, env());
  EXPECT_EQ(records.out.find("DownLoad\\Down"), std::string::npos) << records.out;
  // Nor a hold file: each run removed its own as it ended.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(store_.path() + "/quenlo/running", ec)) << ec.message();
}

// A second download of another URL into the file a download is writing fails at once, however
// the file is named: by the same path, by a path through ".." or a link to its directory, or by
// another hard link of it. The first goes on and its file is its own.
TEST_F(RecordHold, ASecondDownloadIntoTheSameFileFailsHoweverItIsNamed) {
  const std::string first_data = serve("first.bin", kSlowSize, 7);
  const std::string second_data = serve("second.bin", 64 << 10, 8);
  START_NGINX(nginx, www_.path(), kSlowRate);
  std::filesystem::create_directory(out_.file("sub"));
  std::filesystem::create_directory_symlink(out_.path(), out_.file("alias"));
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dest)> other_name;
  };
  const Case cases[] = {
      {"the same path", [](const std::string& dest) { return dest; }},
      {"through ..", [&](const std::string&) { return out_.path() + "/sub/../out.bin"; }},
      {"through a link to its directory",
       [&](const std::string&) { return out_.path() + "/alias/out.bin"; }},
      {"a hard link",
       [&](const std::string& dest) {
         const std::string link = out_.file("link.bin");
         std::filesystem::remove(link);
         std::filesystem::create_hard_link(dest, link);
         return link;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = out_.file("out.bin");
    std::filesystem::remove(dest);
    // A file there already, so that a hard link of it can be made before the download starts.
    ASSERT_TRUE(support::write_file(dest, "old"));
    const std::string other = c.other_name(dest);

    support::QuenloProcess first;
    ASSERT_TRUE(first.start({"get", nginx.url("/first.bin"), dest}, env()));
    ASSERT_TRUE(WaitUntilRunning(dest));
    const support::CommandResult second =
        support::run_quenlo({"get", nginx.url("/second.bin"), other}, env());
    EXPECT_EQ(second.status, kFileOpen) << second.err;
    EXPECT_NE(second.err.find("is running already, in process " + std::to_string(first.pid())),
              std::string::npos)
        << second.err;

    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_TRUE(support::read_file(dest) == first_data) << "the first download's file differs";
  }
  // Once the first has ended the file is free for another download.
  const support::CommandResult after =
      support::run_quenlo({"get", nginx.url("/second.bin"), out_.file("out.bin")}, env());
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(support::read_file(out_.file("out.bin")) == second_data);
}

// A download killed while it runs holds its file no longer: the next download of another URL
// into it runs.
TEST_F(RecordHold, AKilledDownloadLeavesTheFileFree) {
  serve("first.bin", kSlowSize, 7);
  const std::string second_data = serve("second.bin", 64 << 10, 8);
  START_NGINX(nginx, www_.path(), kSlowRate);
  const std::string dest = out_.file("out.bin");
  support::QuenloProcess first;
  ASSERT_TRUE(first.start({"get", nginx.url("/first.bin"), dest}, env()));
  ASSERT_TRUE(WaitUntilRunning(dest));
  ASSERT_TRUE(first.kill(SIGKILL));
  EXPECT_EQ(first.wait(), 128 + SIGKILL);
  const support::CommandResult second =
      support::run_quenlo({"get", nginx.url("/second.bin"), dest}, env());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(support::read_file(dest) == second_data);
}

// A character device is no file of a download's own: downloads into /dev/null run side by side.
TEST_F(RecordHold, DownloadsIntoACharacterDeviceRunTogether) {
  serve("first.bin", kSlowSize, 7);
  serve("second.bin", kSlowSize, 8);
  START_NGINX(nginx, www_.path(), kSlowRate);
  support::QuenloProcess first;
  support::QuenloProcess second;
  ASSERT_TRUE(first.start({"get", nginx.url("/first.bin"), "/dev/null"}, env()));
  ASSERT_TRUE(second.start({"get", nginx.url("/second.bin"), "/dev/null"}, env()));
  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_EQ(second.wait(), 0) << second.err();
}

// Many downloads started at once, each in its own process and into its own file, all run: a
// record number is never handed to a start while the download that had it (finished, its
// record gone) still holds it.
TEST_F(RecordHold, ManyProcessesStartedTogetherIntoTheirOwnFilesAllSucceed) {
  constexpr int kProcesses = 200;
  const std::string data = serve("small.bin", 4 << 10);
  START_NGINX(nginx, www_.path());
  const std::string url = nginx.url("/small.bin");
  std::vector<std::unique_ptr<support::QuenloProcess>> runs;
  for (int i = 0; i < kProcesses; ++i) {
    runs.push_back(std::make_unique<support::QuenloProcess>());
    ASSERT_TRUE(runs.back()->start({"get", url, out_.file("f" + std::to_string(i))}, env()));
  }
  for (int i = 0; i < kProcesses; ++i) {
    const int status = runs[i]->wait(120000);
    if (status != 0) {
      ADD_FAILURE() << "run " << i << " ended with " << status << ": " << runs[i]->err();
    } else {
      EXPECT_TRUE(support::read_file(out_.file("f" + std::to_string(i))) == data) << "run " << i;
    }
  }
}

}  // namespace
