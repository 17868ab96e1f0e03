// The download records shared by two processes of the user: each sees the records the other
// creates, and two processes creating records at the same moment never share one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/store/registry.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr int kEach = 20;  // records per creating child
// Counter slots shared with the children.
constexpr std::size_t kChildRecord = 0;  // the child's record number + 1, once created
constexpr std::size_t kParentDone = 1;   // the parent's record is in
constexpr std::size_t kChildSaw = 2;     // 1: the child found the parent's record; 2: it did not
constexpr std::size_t kGo = 3;           // both creators may start
constexpr std::size_t kReady = 10;       // + slot
constexpr std::size_t kNumbers = 100;    // + slot * kEach + i: number + 1

const std::string kChildUrl = "http://example.test/child.bin";
const std::string kParentUrl = "http://example.test/parent.bin";
const std::string kDest = "/tmp/quenlo-download.bin";

std::string counters_path() {
  const char* path = std::getenv("QUENLO_TEST_COUNTERS");
  return path != nullptr ? path : "";
}

int slot() {
  const char* value = std::getenv("QUENLO_TEST_SLOT");
  return value != nullptr ? std::atoi(value) : 0;
}

std::string RecordPath(std::int32_t n) {
  return std::string(kRecordPathPrefix) + "Down" + std::to_string(n);
}

// Creates one record the way starting a download does and fills it, then waits for the parent's
// record to appear here.
int visitor_main() {
  support::SharedCounters counters(counters_path());
  if (!counters.valid()) return 2;
  PrepareStore();
  std::int32_t n;
  {
    platform::StoreLock lock;
    n = NextRecordNumber();
    CreateRecord(RecordPath(n), n);
  }
  CRegistryKey key;
  if (!key.OpenKey(HKEY_CURRENT_USER, RecordPath(n))) return 3;
  key.SetDwordValue("Image", 1);
  key.SetStringValue("FileName", kDest);
  key.SetStringValue("Comment", "");
  key.SetStringValue("URL", kChildUrl);
  key.SetStringValue("Percent", "0%");
  key.CloseKey();  // no explicit flush: the values reach the store within the interval
  counters[kChildRecord].store(n + 1);

  if (!support::wait_until([&] { return counters[kParentDone].load() == 1; })) return 4;
  std::string name;
  bool found = support::wait_until([&] { return FindRecord(kParentUrl, kDest, name) == TRUE; });
  counters[kChildSaw].store(found && name == "Down1" ? 1 : 2);
  return 0;
}
const support::ChildRole kVisitor("records-visitor", visitor_main);

// Waits for the go, then creates kEach records as fast as it can, each under the store lock,
// writing its own name into each one.
int creator_main() {
  support::SharedCounters counters(counters_path());
  if (!counters.valid()) return 2;
  const int me = slot();
  PrepareStore();
  counters[kReady + me].store(1);
  if (!support::wait_until([&] { return counters[kGo].load() == 1; })) return 3;
  for (int i = 0; i < kEach; ++i) {
    std::int32_t n;
    {
      platform::StoreLock lock;
      n = NextRecordNumber();
      CreateRecord(RecordPath(n), n);
    }
    CRegistryKey key;
    if (key.OpenKey(HKEY_CURRENT_USER, RecordPath(n))) {
      key.SetStringValue("URL", "child" + std::to_string(me) + "-" + std::to_string(i));
    }
    counters[kNumbers + me * kEach + i].store(n + 1);
  }
  return 0;  // the values are flushed at exit
}
const support::ChildRole kCreator("records-creator", creator_main);

class RecordStoreProcessesTest : public ::testing::Test {
 protected:
  std::vector<std::string> child_env(int child_slot = 0) const {
    return {registry_.environment_entry(), "QUENLO_TEST_COUNTERS=" + counters_file_,
            "QUENLO_TEST_SLOT=" + std::to_string(child_slot)};
  }

  support::ScopedRegistry registry_;
  support::TempDir scratch_;
  std::string counters_file_ = scratch_.file("counters");
};

TEST_F(RecordStoreProcessesTest, RecordsCreatedInOneProcessAreSeenByTheOther) {
  support::SharedCounters counters(counters_file_);
  ASSERT_TRUE(counters.valid());
  PrepareStore();
  std::string name = "stale";
  ASSERT_EQ(FindRecord(kChildUrl, kDest, name), FALSE);  // the store is open here meanwhile

  support::ChildProcess child;
  ASSERT_TRUE(child.start_role("records-visitor", child_env()));
  ASSERT_TRUE(support::wait_until([&] { return counters[kChildRecord].load() != 0; }));
  EXPECT_EQ(counters[kChildRecord].load(), 1);  // Down0
  // The key is committed when created; its values follow within the flush interval.
  EXPECT_EQ(NextRecordNumber(), 1);
  EXPECT_TRUE(support::wait_until([&] { return FindRecord(kChildUrl, kDest, name) == TRUE; }));
  EXPECT_EQ(name, "Down0");

  {
    platform::StoreLock lock;
    std::int32_t n = NextRecordNumber();
    ASSERT_EQ(n, 1);
    CreateRecord(RecordPath(n), n);
  }
  CRegistryKey key;
  ASSERT_EQ(key.OpenKey(HKEY_CURRENT_USER, RecordPath(1)), TRUE);
  key.SetStringValue("FileName", kDest);
  key.SetStringValue("URL", kParentUrl);
  key.SetStringValue("Percent", "0%");
  key.CloseKey();
  counters[kParentDone].store(1);

  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(counters[kChildSaw].load(), 1);
}

TEST_F(RecordStoreProcessesTest, SimultaneousCreationInTwoProcessesGivesDistinctRecords) {
  support::SharedCounters counters(counters_file_);
  ASSERT_TRUE(counters.valid());
  PrepareStore();
  support::ChildProcess children[2];
  for (int s = 0; s < 2; ++s) ASSERT_TRUE(children[s].start_role("records-creator", child_env(s)));
  ASSERT_TRUE(support::wait_until(
      [&] { return counters[kReady].load() == 1 && counters[kReady + 1].load() == 1; }));
  counters[kGo].store(1);
  for (auto& child : children) ASSERT_EQ(child.wait(), 0);

  std::set<std::int64_t> numbers;
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < kEach; ++i) {
      std::int64_t n = counters[kNumbers + s * kEach + i].load() - 1;
      ASSERT_GE(n, 0);
      numbers.insert(n);
      // The record holds what its one creator wrote.
      CRegistryKey key;
      std::string url;
      ASSERT_EQ(key.OpenKey(HKEY_CURRENT_USER, RecordPath(static_cast<std::int32_t>(n))), TRUE);
      EXPECT_EQ(key.QueryStringValue("URL", url), TRUE);
      EXPECT_EQ(url, "child" + std::to_string(s) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(numbers.size(), 2u * kEach);
  EXPECT_EQ(*numbers.rbegin(), 2 * kEach - 1);
  EXPECT_EQ(NextRecordNumber(), 2 * kEach);
}

}  // namespace
