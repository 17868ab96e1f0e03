// A running download holds its record across processes: a second `quenlo get` of the same URL
// into the same file, while the first runs, fails at once with code 5 and names the process
// that runs it; the first goes on untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

}  // namespace
