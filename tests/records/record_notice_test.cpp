// Telling a download that its record cannot be kept: the store's path and reason, for a new
// record and for one being resumed on a full disk.
#include <gtest/gtest.h>

#include <string>

#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/registry_fixture.h"
#include "support/sqlite_fault_vfs.h"

namespace {

class RecordNoticeTest : public ::testing::Test {
 protected:
  RecordNoticeTest() { support::sqlite_refuse_writes(false); }  // before the store opens
  ~RecordNoticeTest() override { support::sqlite_refuse_writes(false); }

  void ExpectFullNotice(const std::string& notice) {
    EXPECT_EQ(notice.rfind("this download cannot be resumed: ", 0), 0u) << notice;
    EXPECT_NE(notice.find(registry_.database_path()), std::string::npos) << notice;
    EXPECT_NE(notice.find("full"), std::string::npos) << notice;
  }

  support::ScopedRegistry registry_;
};

TEST_F(RecordNoticeTest, AStoreThatKeepsRecordsHasNothingToSay) {
  PrepareStore();
  const std::string path = std::string(kRecordPathPrefix) + "Down0";
  CreateRecord(path, 0);
  EXPECT_EQ(RecordNotKeptNotice(path), "");
}

TEST_F(RecordNoticeTest, ANewRecordOnAFullDiskCannotBeKept) {
  PrepareStore();
  support::sqlite_refuse_writes(true);
  const std::string path = std::string(kRecordPathPrefix) + "Down0";
  CreateRecord(path, 0);
  ExpectFullNotice(RecordNotKeptNotice(path));
}

TEST_F(RecordNoticeTest, ARecordResumedOnAFullDiskCannotKeepItsProgress) {
  PrepareStore();
  const std::string path = std::string(kRecordPathPrefix) + "Down0";
  CreateRecord(path, 0);
  {
    CRegistryKey key;
    ASSERT_EQ(key.OpenKey(HKEY_CURRENT_USER, path), TRUE);
    ASSERT_EQ(key.SetStringValue(kValuePercent, "30%"), TRUE);
  }
  registry_.reopen();
  support::sqlite_refuse_writes(true);
  // Only reads so far: the store does not know yet that it is full.
  std::string found;
  ASSERT_EQ(FindRecord("", "", found), FALSE);
  ExpectFullNotice(RecordNotKeptNotice(path));
  support::sqlite_refuse_writes(false);
  CRegistryKey key;
  std::string percent;
  ASSERT_EQ(key.OpenKey(HKEY_CURRENT_USER, path), TRUE);
  ASSERT_EQ(key.QueryStringValue(kValuePercent, percent), TRUE);
  EXPECT_EQ(percent, "30%");  // the record itself is untouched
}

}  // namespace
