// A download's hold on its record: a lock file in the store's "running" directory that is there
// while the hold is and goes with it, and that two takers never hold at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "control/ErrorTable.h"
#include "control/RecordHold.h"
#include "records/RecordStore.h"
#include "support/download_fixture.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using support::Reply;

// The names in the store's "running" directory.
std::vector<std::string> HoldFiles(const support::ScopedRegistry& registry) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(registry.data_home() + "/quenlo/running", ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(RecordHoldFile, IsThereWhileHeldAndGoesWithTheHold) {
  support::ScopedRegistry registry;
  PrepareStore();  // as a start does: the store's directory is there
  std::shared_ptr<RecordHold> hold = RecordHold::Take("Down3", nullptr);
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(HoldFiles(registry), std::vector<std::string>{"Down3.lock"});
  EXPECT_EQ(support::read_file(registry.data_home() + "/quenlo/running/Down3.lock"),
            std::to_string(::getpid()) + "\n");

  long holder = 0;
  EXPECT_EQ(RecordHold::Take("Down3", &holder), nullptr) << "held already";
  EXPECT_EQ(holder, static_cast<long>(::getpid()));
  EXPECT_EQ(HoldFiles(registry), std::vector<std::string>{"Down3.lock"})
      << "a taker that finds it held leaves the file alone";

  hold.reset();
  EXPECT_TRUE(HoldFiles(registry).empty());
  hold = RecordHold::Take("Down3", nullptr);
  EXPECT_NE(hold, nullptr) << "free again";
}

// A holder that died leaves its file with its process id; the next holder's id replaces it
// whole, also when the old one was longer.
TEST(RecordHoldFile, ReplacesTheIdALostHolderLeft) {
  support::ScopedRegistry registry;
  PrepareStore();
  const std::string path = registry.data_home() + "/quenlo/running/Down4.lock";
  std::filesystem::create_directories(registry.data_home() + "/quenlo/running");
  support::write_file(path, "123456789012345\n");
  std::shared_ptr<RecordHold> hold = RecordHold::Take("Down4", nullptr);
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(support::read_file(path), std::to_string(::getpid()) + "\n");
  long holder = 0;
  EXPECT_EQ(RecordHold::Take("Down4", &holder), nullptr);
  EXPECT_EQ(holder, static_cast<long>(::getpid()));
}

// Takers on several threads (each its own open file, as another process has) keep taking and
// releasing one hold: a hold file removed as its holder lets go must never let a taker that
// opened it just before hold it beside the next one, who made a new file.
TEST(RecordHoldFile, TakersNeverHoldAtOnceWhileHoldFilesComeAndGo) {
  support::ScopedRegistry registry;
  PrepareStore();
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        std::shared_ptr<RecordHold> hold = RecordHold::Take("Down0", nullptr);
        if (!hold) continue;
        const int now = ++holding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++taken;
        std::this_thread::yield();
        --holding;
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_TRUE(HoldFiles(registry).empty());
}

// One destination however its path is spelt: through "..", a link to its directory, or another
// hard link of the file. Another name beside it is another destination, and a character device
// is held by no one.
TEST(DestinationHold, IsHeldUnderEverySpellingOfOneFile) {
  support::ScopedRegistry registry;
  PrepareStore();
  support::TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_directory_symlink(dir.path(), dir.file("alias"));
  const std::string dest = dir.file("out.bin");
  ASSERT_TRUE(support::write_file(dest, "bytes"));
  std::filesystem::create_hard_link(dest, dir.file("link.bin"));
  std::shared_ptr<RecordHold> first = RecordHold::Take("Down0", nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->TakeDestination(dest, nullptr));

  struct Case {
    std::string dest;
    bool held;
  };
  const Case cases[] = {
      {dest, true},
      {dir.path() + "/sub/../out.bin", true},
      {dir.path() + "/alias/out.bin", true},
      {dir.file("link.bin"), true},
      {dir.file("other.bin"), false},
      {dir.file("sub/out.bin"), false},
      {"/dev/null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    std::shared_ptr<RecordHold> second = RecordHold::Take("Down1", nullptr);
    ASSERT_NE(second, nullptr);
    long holder = 0;
    EXPECT_EQ(second->TakeDestination(c.dest, &holder), !c.held);
    EXPECT_EQ(holder, c.held ? static_cast<long>(::getpid()) : 0L);
  }
  // A file not there yet is held by its directory and name.
  std::shared_ptr<RecordHold> fresh = RecordHold::Take("Down2", nullptr);
  ASSERT_TRUE(fresh->TakeDestination(dir.file("new.bin"), nullptr));
  std::shared_ptr<RecordHold> again = RecordHold::Take("Down3", nullptr);
  EXPECT_FALSE(again->TakeDestination(dir.path() + "/sub/../new.bin", nullptr));
  EXPECT_TRUE(again->TakeDestination("/dev/null", nullptr));
  EXPECT_TRUE(again->TakeDestination("/dev/null", nullptr)) << "twice by one hold as well";

  // The destinations go with the holds, and so do their files.
  first.reset();
  fresh.reset();
  EXPECT_TRUE(again->TakeDestination(dest, nullptr));
  EXPECT_TRUE(again->TakeDestination(dir.file("new.bin"), nullptr));
  again.reset();
  EXPECT_TRUE(HoldFiles(registry).empty());
}

// A destination held by one download is held by it alone: a taker that finds it held keeps
// none of it, not even the part it could have taken.
TEST(DestinationHold, ATakerThatFindsItHeldKeepsNothing) {
  support::ScopedRegistry registry;
  PrepareStore();
  support::TempDir dir;
  std::shared_ptr<RecordHold> first = RecordHold::Take("Down0", nullptr);
  // Held by its name while the file is not there yet; then the file appears.
  ASSERT_TRUE(first->TakeDestination(dir.file("out.bin"), nullptr));
  ASSERT_TRUE(support::write_file(dir.file("out.bin"), "bytes"));
  std::shared_ptr<RecordHold> second = RecordHold::Take("Down1", nullptr);
  EXPECT_FALSE(second->TakeDestination(dir.file("out.bin"), nullptr));
  first.reset();
  // Had the second kept the file's own hold, the lone "Down1" would not be all that is left.
  EXPECT_EQ(HoldFiles(registry), std::vector<std::string>{"Down1.lock"});
}

using RecordHoldDownload = support::DownloadTest;

TEST_F(RecordHoldDownload, NoHoldFileStaysAfterADownloadEnds) {
  server.route("/ok", Reply::ok(support::pattern_bytes(300000)));
  server.route("/fails", Reply::status_only(500));
  ASSERT_EQ(host.download(server.url("/ok"), dest()), 1);
  EXPECT_TRUE(HoldFiles(registry).empty()) << "after a success";
  ASSERT_EQ(host.download(server.url("/fails"), dir.file("other")), 0);
  EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
  EXPECT_TRUE(HoldFiles(registry).empty()) << "after a failure";
}

// A download that finished has removed its record but may hold its number a moment longer: a
// new record started then takes the next number and runs, instead of failing as if its own
// download ran already.
TEST_F(RecordHoldDownload, ANumberStillHeldIsNotHandedOut) {
  server.route("/ok", Reply::ok(support::pattern_bytes(3000)));
  PrepareStore();
  std::shared_ptr<RecordHold> finishing = RecordHold::Take("Down0", nullptr);
  ASSERT_NE(finishing, nullptr);
  ASSERT_EQ(host.download(server.url("/ok"), dest()), 1) << ErrorDetail();
  EXPECT_EQ(g_nErrorCode.load(), ERR_SUCCESS);
  EXPECT_TRUE(support::read_file(dest()) == support::pattern_bytes(3000));
}

}  // namespace
