// Removing records: every record of one destination, and the records that can never resume.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "records/RecordMaintenance.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using Values = std::map<std::string, std::string>;

class RecordMaintenanceTest : public ::testing::Test {
 protected:
  static void Add(const std::string& keyName, const Values& values) {
    CRegistryKey key;
    ASSERT_EQ(key.CreateKey(HKEY_CURRENT_USER, kRecordPathPrefix + keyName), TRUE);
    for (const auto& [name, text] : values) ASSERT_EQ(key.SetStringValue(name, text), TRUE);
  }

  static std::vector<std::string> Remaining() {
    std::vector<std::string> names;
    CRegistryKey key;
    if (!key.OpenKey(HKEY_CURRENT_USER, kDownLoadKey)) return names;
    std::string name;
    for (std::uint32_t i = 0; key.EnumSubkey(i, name); ++i) names.push_back(name);
    return names;
  }

  static std::vector<std::string> Names(const std::vector<RemovedRecord>& removed) {
    std::vector<std::string> names;
    for (const RemovedRecord& r : removed) names.push_back(r.keyName);
    return names;
  }

  std::string Existing(const std::string& name) {
    const std::string path = files_.file(name);
    EXPECT_TRUE(support::write_file(path, "partial"));
    return path;
  }

  support::ScopedRegistry registry_;
  support::TempDir files_;
};

TEST_F(RecordMaintenanceTest, ForgetRemovesEveryRecordOfTheDestinationAndTellsWhich) {
  const std::string a = Existing("a.iso");
  const std::string b = Existing("b.iso");
  Add("Down0", {{"FileName", a}, {"URL", "http://h/a1"}, {"BreakLength0", "10"}});
  Add("Down1", {{"FileName", b}, {"URL", "http://h/b"}, {"BreakLength0", "10"}});
  Add("Down2", {{"FileName", a}, {"URL", "http://h/a2"}});
  // Byte for byte: a name that only resembles the destination is not its record.
  Add("Down3", {{"FileName", a + "/"}, {"URL", "http://h/a3"}});

  std::vector<RemovedRecord> removed;
  ASSERT_EQ(ForgetRecords(a, &removed), platform::RegStatus::ok);
  ASSERT_EQ(Names(removed), (std::vector<std::string>{"Down0", "Down2"}));
  EXPECT_EQ(removed[0].fileName, a);
  EXPECT_EQ(removed[0].url, "http://h/a1");
  EXPECT_EQ(removed[1].url, "http://h/a2");
  EXPECT_EQ(removed[0].why, RecordRemoval::forgotten);
  EXPECT_EQ(Remaining(), (std::vector<std::string>{"Down1", "Down3"}));

  // Nothing left to forget is no failure.
  ASSERT_EQ(ForgetRecords(a, &removed), platform::RegStatus::ok);
  EXPECT_TRUE(removed.empty());
}

TEST_F(RecordMaintenanceTest, PruneRemovesRecordsThatCannotResume) {
  const std::string kept = Existing("kept.iso");
  const std::string empty_run = Existing("empty.iso");
  struct Case {
    const char* key;
    Values values;
    bool removed;
    RecordRemoval why;
  } cases[] = {
      {"Down0",
       {{"FileName", kept}, {"URL", "u0"}, {"Percent", "40%"}, {"BreakLength2", "7"}},
       false,
       {}},
      {"Down1",
       {{"FileName", files_.file("gone.iso")}, {"URL", "u1"}, {"BreakLength0", "9"}},
       true,
       RecordRemoval::destination_missing},
      // Killed before its opening values: it names no destination and matches no download.
      {"Down2", {}, true, RecordRemoval::destination_missing},
      // The probe succeeded and the file was made, but no byte arrived.
      {"Down3",
       {{"FileName", empty_run}, {"URL", "u3"}, {"Percent", "0%"}, {"FileLength", "99"}},
       true,
       RecordRemoval::nothing_fetched},
  };
  for (const Case& c : cases) Add(c.key, c.values);

  std::vector<RemovedRecord> removed;
  ASSERT_EQ(PruneRecords(&removed), platform::RegStatus::ok);
  std::map<std::string, RecordRemoval> got;
  for (const RemovedRecord& r : removed) got[r.keyName] = r.why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(got.count(c.key), c.removed ? 1u : 0u);
    if (c.removed) {
      EXPECT_EQ(got[c.key], c.why);
    }
  }
  EXPECT_EQ(Remaining(), (std::vector<std::string>{"Down0"}));
  EXPECT_STREQ(RecordRemovalText(RecordRemoval::nothing_fetched), "nothing fetched");
}

TEST_F(RecordMaintenanceTest, AStoreWithoutRecordsHasNothingToRemove) {
  std::vector<RemovedRecord> removed{{"stale", "", "", RecordRemoval::forgotten}};
  EXPECT_EQ(PruneRecords(&removed), platform::RegStatus::ok);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(ForgetRecords("/x", &removed), platform::RegStatus::ok);
  EXPECT_TRUE(removed.empty());
}

}  // namespace
