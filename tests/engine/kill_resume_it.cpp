// A download process killed with SIGKILL at any moment resumes to a byte-exact file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/child_process.h"
#include "support/download_host.h"
#include "support/nginx.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

// Downloads $QUENLO_TEST_URL into $QUENLO_TEST_DEST, resuming what an earlier run left.
const support::ChildRole kDownloader("downloader", support::download_from_environment);

TEST(KillAndResume, EveryKillPointResumesToAByteExactFile) {
  support::ScopedRegistry registry;
  support::TempDir files;
  const std::string data = support::pattern_bytes(4 << 20, 11);
  ASSERT_TRUE(support::write_file(files.file("big.bin"), data));
  // About a second for the whole file over five connections: room to land kills mid-transfer.
  support::Nginx nginx(files.path(), "1m");
  if (!nginx.installed()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  support::TempDir out;
  const std::vector<std::string> env = {registry.environment_entry(),
                                        "QUENLO_TEST_URL=" + nginx.url("/big.bin"),
                                        "QUENLO_TEST_DEST=" + out.file("big.bin")};
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> kill_after_ms(50, 700);
  for (int round = 0; round < 5; ++round) {
    support::ChildProcess child;
    ASSERT_TRUE(child.start_role("downloader", env));
    const int delay = kill_after_ms(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    child.kill(SIGKILL);
    const int status = child.wait();
    EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << "round " << round << ": " << status;
  }
  support::ChildProcess last;
  ASSERT_TRUE(last.start_role("downloader", env));
  ASSERT_EQ(last.wait(120000), 0);
  EXPECT_TRUE(support::read_file(out.file("big.bin")) == data) << "file differs after resumes";
}

TEST(KillAndResume, ASmallFileKilledMidwayResumesToAByteExactFile) {
  // One connection carries a file this small; about half a second at this rate.
  support::ScopedRegistry registry;
  support::TempDir files;
  const std::string data = support::pattern_bytes(200000, 12);
  ASSERT_TRUE(support::write_file(files.file("small.bin"), data));
  support::Nginx nginx(files.path(), "400k");
  if (!nginx.installed()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  support::TempDir out;
  const std::vector<std::string> env = {registry.environment_entry(),
                                        "QUENLO_TEST_URL=" + nginx.url("/small.bin"),
                                        "QUENLO_TEST_DEST=" + out.file("small.bin")};
  std::mt19937 random(20261223);
  std::uniform_int_distribution<int> kill_after_ms(30, 400);
  for (int round = 0; round < 3; ++round) {
    support::ChildProcess child;
    ASSERT_TRUE(child.start_role("downloader", env));
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
    child.kill(SIGKILL);
    const int status = child.wait();
    EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << "round " << round << ": " << status;
  }
  support::ChildProcess last;
  ASSERT_TRUE(last.start_role("downloader", env));
  ASSERT_EQ(last.wait(120000), 0);
  EXPECT_TRUE(support::read_file(out.file("small.bin")) == data) << "file differs after resumes";
}

}  // namespace
