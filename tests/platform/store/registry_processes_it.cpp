// The registry shared by processes: a writer killed with SIGKILL at any moment, a normal exit
// with writes still pending, the store lock held by another process, and keys deleted by
// another process while this one holds them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/registry.h"
#include "platform/testing/faults.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"
#include "support/registry_sqlite.h"
#include "support/temp_dir.h"

namespace {

using platform::RegKey;
using platform::RegStatus;

constexpr int kWriters = 5;
// Counter slots shared with the children.
constexpr std::size_t kReady = 0;
constexpr std::size_t kGo = 1;
constexpr std::size_t kDone = 2;
constexpr std::size_t kKeysCreated = 3;
constexpr std::size_t kWritten = 10;  // + writer index: the last value whose write returned

std::string counters_path() {
  const char* path = std::getenv("QUENLO_TEST_COUNTERS");
  return path != nullptr ? path : "";
}

std::string round_prefix() {
  const char* round = std::getenv("QUENLO_TEST_ROUND");
  return std::string("Crash\\R") + (round != nullptr ? round : "0");
}

// Five threads write their own value of one record key as fast as they can, each counting what
// it wrote; the main thread keeps creating keys, counting them. Runs until killed.
int crash_writer_main() {
  support::SharedCounters counters(counters_path());
  if (!counters.valid()) return 2;
  const std::string prefix = round_prefix();
  RegKey record = RegKey::null;
  if (platform::create_key(RegKey::current_user, prefix + "\\Record", &record) != RegStatus::ok) {
    return 3;
  }
  std::vector<std::thread> writers;
  for (int k = 0; k < kWriters; ++k) {
    writers.emplace_back([k, &counters, prefix] {
      RegKey key = RegKey::null;
      if (platform::open_key(RegKey::current_user, prefix + "\\Record", &key) != RegStatus::ok) {
        return;
      }
      const std::string name = "BreakLength" + std::to_string(k);
      for (std::int64_t i = 1;; ++i) {
        if (platform::set_string_value(key, name, std::to_string(i)) != RegStatus::ok) return;
        counters[kWritten + k].store(i);
      }
    });
  }
  counters[kReady].store(1);
  for (std::int64_t j = 0; j < 100000; ++j) {
    RegKey key = RegKey::null;
    if (platform::create_key(RegKey::current_user, prefix + "\\Keys\\K" + std::to_string(j),
                             &key) != RegStatus::ok) {
      break;
    }
    platform::close_key(key);
    counters[kKeysCreated].store(j + 1);
  }
  for (auto& w : writers) w.join();  // not reached: the test kills this process
  return 0;
}
const support::ChildRole kCrashWriter("registry-crash-writer", crash_writer_main);

// Writes values and returns at once, leaving them to the flush at exit.
int exit_writer_main() {
  RegKey key = RegKey::null;
  if (platform::create_key(RegKey::current_user, "Exit", &key) != RegStatus::ok) return 2;
  for (int k = 0; k < kWriters; ++k) {
    platform::set_string_value(key, "BreakLength" + std::to_string(k), std::to_string(1000 + k));
  }
  platform::set_dword_value(key, "Image", 1);
  return 0;  // normal exit, key still open
}
const support::ChildRole kExitWriter("registry-exit-writer", exit_writer_main);

// Holds the store lock until told to let go.
int lock_holder_main() {
  support::SharedCounters counters(counters_path());
  if (!counters.valid()) return 2;
  {
    platform::StoreLock lock;
    if (!lock.held()) return 3;
    counters[kReady].store(1);
    if (!support::wait_until([&] { return counters[kGo].load() == 1; })) return 4;
    counters[kDone].store(1);  // letting go now
  }
  return 0;
}
const support::ChildRole kLockHolder("registry-lock-holder", lock_holder_main);

// Deletes a key that the test process holds open.
int deleter_main() {
  return platform::delete_key(RegKey::current_user, "Held\\Rec") == RegStatus::ok ? 0 : 2;
}
const support::ChildRole kDeleter("registry-deleter", deleter_main);

// Deletes "Held\\Rec" and makes it again with other values.
int recreator_main() {
  if (platform::delete_key(RegKey::current_user, "Held\\Rec") != RegStatus::ok) return 2;
  RegKey key = RegKey::null;
  if (platform::create_key(RegKey::current_user, "Held\\Rec", &key) != RegStatus::ok) return 3;
  if (platform::set_string_value(key, "v", "made again") != RegStatus::ok) return 4;
  platform::close_key(key);
  return platform::flush_registry() == RegStatus::ok ? 0 : 5;
}
const support::ChildRole kRecreator("registry-recreator", recreator_main);

// SQLite's own check of the whole file.
std::string integrity(const std::string& db_path) {
  return support::sqlite_command(db_path, "PRAGMA integrity_check");
}

std::string query(RegKey key, const std::string& name) {
  std::string out = "<unset>";
  RegStatus status = platform::query_string_value(key, name, 1024, &out);
  return status == RegStatus::ok ? out : std::string("<") + platform::to_string(status) + ">";
}

class RegistryProcessesTest : public ::testing::Test {
 protected:
  std::vector<std::string> child_env() const {
    return {registry_.environment_entry(), "QUENLO_TEST_COUNTERS=" + counters_file_};
  }

  support::ScopedRegistry registry_;
  support::TempDir scratch_;
  std::string counters_file_ = scratch_.file("counters");
};

// A writer killed at a few different moments, each time in the middle of its writes, key
// creations and flushes. Afterwards the store opens, passes SQLite's integrity check, holds every
// key whose creation had returned, and every value the background flusher had committed before
// the kill.
TEST_F(RegistryProcessesTest, WriterKilledAtAnyMomentLeavesAValidStore) {
  const int delays_ms[] = {30, 170, 420};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::remove(counters_file_.c_str());
    support::SharedCounters counters(counters_file_);
    ASSERT_TRUE(counters.valid());
    platform::testing::close_registry();  // the child is the only writer meanwhile

    support::ChildProcess child;
    std::vector<std::string> env = child_env();
    env.push_back("QUENLO_TEST_ROUND=" + std::to_string(round));
    ASSERT_TRUE(child.start_role("registry-crash-writer", env));
    ASSERT_TRUE(support::wait_until([&] {
      bool writing = counters[kReady].load() == 1;
      for (int k = 0; k < kWriters; ++k) writing = writing && counters[kWritten + k].load() > 0;
      return writing;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[round]));
    std::int64_t floor[kWriters];
    for (int k = 0; k < kWriters; ++k) floor[k] = counters[kWritten + k].load();
    const std::int64_t keys_floor = counters[kKeysCreated].load();
    // The kill comes once the background flusher has committed those values: within a flush
    // interval plus the time one flush takes, which on a busy disk (syncs of seconds) is no
    // fixed time.
    const std::string record_path =
        "HKEY_CURRENT_USER\\Crash\\R" + std::to_string(round) + "\\Record";
    EXPECT_TRUE(support::wait_until(
        [&] {
          for (int k = 0; k < kWriters; ++k) {
            const std::string text = support::sqlite_command(
                registry_.database_path(), "SELECT data FROM reg_entries WHERE path = '" +
                                               record_path + "' AND name = 'BreakLength" +
                                               std::to_string(k) + "'");
            if (text.empty() || text == "<error>" || std::atoll(text.c_str()) < floor[k]) {
              return false;
            }
          }
          return true;
        },
        30000))
        << "the values written before " << delays_ms[round] << " ms were never committed";
    ASSERT_TRUE(child.kill(SIGKILL));
    ASSERT_EQ(child.wait(), 128 + SIGKILL);
    const std::int64_t keys_created = counters[kKeysCreated].load();
    EXPECT_GT(keys_created, keys_floor);

    EXPECT_EQ(integrity(registry_.database_path()), "ok");
    const std::string prefix = "Crash\\R" + std::to_string(round);
    RegKey record = RegKey::null;
    ASSERT_EQ(platform::open_key(RegKey::current_user, prefix + "\\Record", &record),
              RegStatus::ok);
    for (int k = 0; k < kWriters; ++k) {
      SCOPED_TRACE(k);
      std::string text;
      ASSERT_EQ(platform::query_string_value(record, "BreakLength" + std::to_string(k), 64, &text),
                RegStatus::ok);
      const std::int64_t stored = std::atoll(text.c_str());
      EXPECT_GE(stored, floor[k]);
      // The child counts a value after its write returned: the one in flight may be stored.
      EXPECT_LE(stored, counters[kWritten + k].load() + 1);
    }
    platform::close_key(record);
    std::int64_t missing = 0;
    for (std::int64_t j = 0; j < keys_created; ++j) {
      RegKey key = RegKey::null;
      if (platform::open_key(RegKey::current_user, prefix + "\\Keys\\K" + std::to_string(j),
                             &key) != RegStatus::ok) {
        ++missing;
      }
      platform::close_key(key);
    }
    EXPECT_EQ(missing, 0) << "of " << keys_created << " keys";
  }
}

TEST_F(RegistryProcessesTest, NormalExitFlushesPendingWrites) {
  support::ChildProcess child;
  ASSERT_TRUE(child.start_role("registry-exit-writer", child_env()));
  ASSERT_EQ(child.wait(), 0);
  RegKey key = RegKey::null;
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Exit", &key), RegStatus::ok);
  for (int k = 0; k < kWriters; ++k) {
    EXPECT_EQ(query(key, "BreakLength" + std::to_string(k)), std::to_string(1000 + k));
  }
  std::uint32_t image = 0;
  EXPECT_EQ(platform::query_dword_value(key, "Image", &image), RegStatus::ok);
  EXPECT_EQ(image, 1u);
  platform::close_key(key);
}

TEST_F(RegistryProcessesTest, StoreLockExcludesAnotherProcess) {
  support::SharedCounters counters(counters_file_);
  ASSERT_TRUE(counters.valid());
  support::ChildProcess child;
  ASSERT_TRUE(child.start_role("registry-lock-holder", child_env()));
  ASSERT_TRUE(support::wait_until([&] { return counters[kReady].load() == 1; }));

  std::atomic<bool> acquired{false};
  std::atomic<bool> holder_had_let_go{false};
  std::thread taker([&] {
    platform::StoreLock lock;
    holder_had_let_go.store(counters[kDone].load() == 1);
    acquired.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  counters[kGo].store(1);
  taker.join();
  EXPECT_TRUE(holder_had_let_go.load());
  EXPECT_EQ(child.wait(), 0);
}

// Another process deletes a key this one holds open: reads through the handle say so at once,
// and writes still pending here do not bring the key back.
TEST_F(RegistryProcessesTest, KeyDeletedByAnotherProcessStaysDeleted) {
  RegKey key = RegKey::null;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Held\\Rec", &key), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key, "v", "1"), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);

  support::ChildProcess child;
  ASSERT_TRUE(child.start_role("registry-deleter", child_env()));
  ASSERT_EQ(child.wait(), 0);

  ASSERT_EQ(platform::set_string_value(key, "v", "2"), RegStatus::ok);  // not known here yet
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  EXPECT_EQ(platform::set_string_value(key, "v", "3"), RegStatus::key_deleted);
  EXPECT_EQ(query(key, "v"), "<key_deleted>");
  platform::close_key(key);
  RegKey again = RegKey::null;
  EXPECT_EQ(platform::open_key(RegKey::current_user, "Held\\Rec", &again), RegStatus::not_found);
  EXPECT_EQ(platform::open_key(RegKey::current_user, "Held", &again), RegStatus::ok);
  platform::close_key(again);
}

// A key opened here before, deleted and made again by another process: opening its path again
// finds the new key, and a handle of the old one says it is gone.
TEST_F(RegistryProcessesTest, KeyMadeAgainByAnotherProcessIsTheOneOpened) {
  RegKey old_key = RegKey::null;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Held\\Rec", &old_key), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(old_key, "v", "first"), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  RegKey opened = RegKey::null;
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Held\\Rec", &opened), RegStatus::ok);
  platform::close_key(opened);

  support::ChildProcess child;
  ASSERT_TRUE(child.start_role("registry-recreator", child_env()));
  ASSERT_EQ(child.wait(), 0);

  EXPECT_EQ(query(old_key, "v"), "<key_deleted>");
  platform::close_key(old_key);
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "create_key" : "open_key");
    RegKey again = RegKey::null;
    ASSERT_EQ(create ? platform::create_key(RegKey::current_user, "Held\\Rec", &again)
                     : platform::open_key(RegKey::current_user, "Held\\Rec", &again),
              RegStatus::ok);
    EXPECT_EQ(query(again, "v"), "made again");
    platform::close_key(again);
  }
}

}  // namespace
