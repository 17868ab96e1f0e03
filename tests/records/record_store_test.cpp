// The download records: preparing the store, finding a download's record, numbering and
// creating new records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/registry.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/registry_fixture.h"
#include "support/registry_sqlite.h"

namespace {

using Values = std::map<std::string, std::string>;

struct Record {
  std::string name;  // key name below DownLoad
  Values values;     // string values
};

class RecordStoreTest : public ::testing::Test {
 protected:
  static void AddRecords(const std::vector<Record>& records) {
    for (const Record& record : records) {
      CRegistryKey key;
      ASSERT_EQ(key.CreateKey(HKEY_CURRENT_USER, kRecordPathPrefix + record.name), TRUE);
      for (const auto& [name, text] : record.values) {
        ASSERT_EQ(key.SetStringValue(name, text), TRUE);
      }
    }
  }

  static std::optional<std::string> String(const std::string& path, const std::string& name) {
    CRegistryKey key;
    std::string out;
    if (!key.OpenKey(HKEY_CURRENT_USER, path) || !key.QueryStringValue(name, out)) return {};
    return out;
  }

  static std::optional<std::uint32_t> Dword(const std::string& path, const std::string& name) {
    CRegistryKey key;
    std::uint32_t out = 0;
    if (!key.OpenKey(HKEY_CURRENT_USER, path) ||
        platform::query_dword_value(key.m_hKey, name, &out) != platform::RegStatus::ok) {
      return {};
    }
    return out;
  }

  static bool Exists(const std::string& path) {
    CRegistryKey key;
    return key.OpenKey(HKEY_CURRENT_USER, path) == TRUE;
  }

  static std::vector<std::string> ValueNames(const std::string& path) {
    std::vector<std::string> names;
    CRegistryKey key;
    if (!key.OpenKey(HKEY_CURRENT_USER, path)) return names;
    std::string name;
    platform::RegType type{};
    for (std::uint32_t i = 0;
         platform::enum_value(key.m_hKey, i, &name, &type) == platform::RegStatus::ok; ++i) {
      names.push_back(name);
    }
    return names;
  }

  support::ScopedRegistry registry_;
};

TEST_F(RecordStoreTest, PrepareStoreOnAnEmptyStoreMakesTheFixedKeysAndFirstValues) {
  PrepareStore();
  EXPECT_TRUE(ValueNames(kStoreKey).empty());
  EXPECT_EQ(ValueNames(kDirKey), (std::vector<std::string>{"DownLoadDir", "Number", "Rename"}));
  EXPECT_EQ(String(kDirKey, "DownLoadDir"), "c:\\KovoDown");
  EXPECT_EQ(Dword(kDirKey, "Number"), 0u);
  EXPECT_EQ(Dword(kDirKey, "Rename"), 0u);
  EXPECT_TRUE(Exists(kDownLoadKey));

  // The first download's record is Down0, and "Number" stays 0.
  const std::int32_t n = NextRecordNumber();
  EXPECT_EQ(n, 0);
  CreateRecord(std::string(kRecordPathPrefix) + "Down" + std::to_string(n), n);
  EXPECT_TRUE(Exists("Software\\Kovo\\DownLoad\\Down0"));
  EXPECT_EQ(Dword(kDirKey, "Number"), 0u);
  EXPECT_EQ(NextRecordNumber(), 1);
  CreateRecord("Software\\Kovo\\DownLoad\\Down1", 1);
  EXPECT_EQ(Dword(kDirKey, "Number"), 1u);

  // The store survives the process: a new process finds it as it was left.
  registry_.reopen();
  PrepareStore();
  EXPECT_EQ(Dword(kDirKey, "Number"), 1u);
  EXPECT_EQ(NextRecordNumber(), 2);
}

// What PrepareStore does to a store that already has some of its keys.
TEST_F(RecordStoreTest, FirstValuesAreInTheFileAtOnce) {
  // A crash right after PrepareStore must not leave "Dir" without the values it gets only once.
  PrepareStore();
  EXPECT_EQ(support::sqlite_command(registry_.database_path(),
                                    "SELECT name, data FROM reg_entries WHERE path = "
                                    "'HKEY_CURRENT_USER\\Software\\Kovo\\Dir' ORDER BY name"),
            "DownLoadDir|c:\\KovoDown\nNumber|0\nRename|0");
}

TEST_F(RecordStoreTest, PrepareStoreGivesFirstValuesOnlyToKeysItCreates) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;  // created beforehand
    Values dir_strings;             // string values put in "Dir" beforehand
    std::optional<std::string> download_dir;
    std::optional<std::uint32_t> number;
    std::optional<std::uint32_t> rename;
  } cases[] = {
      {"Dir without DownLoadDir is left so", {kDirKey}, {}, std::nullopt, 0u, 0u},
      {"all keys present",
       {kDirKey, kDownLoadKey},
       {{"DownLoadDir", "d:\\x"}},
       "d:\\x",
       std::nullopt,
       std::nullopt},
      {"DownLoad present, Dir missing",
       {kDownLoadKey},
       {},
       "c:\\KovoDown",
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::ScopedRegistry fresh;
    for (const std::string& path : c.keys) {
      CRegistryKey key;
      ASSERT_EQ(key.CreateKey(HKEY_CURRENT_USER, path), TRUE);
      if (path == kDirKey) {
        for (const auto& [name, text] : c.dir_strings) key.SetStringValue(name, text);
      }
    }
    PrepareStore();
    PrepareStore();  // a second time changes nothing
    EXPECT_TRUE(Exists(kStoreKey));
    EXPECT_TRUE(Exists(kDownLoadKey));
    EXPECT_EQ(String(kDirKey, "DownLoadDir"), c.download_dir);
    EXPECT_EQ(Dword(kDirKey, "Number"), c.number);
    EXPECT_EQ(Dword(kDirKey, "Rename"), c.rename);
  }
}

TEST_F(RecordStoreTest, PrepareStoreKeepsExistingValues) {
  PrepareStore();
  CreateRecord("Software\\Kovo\\DownLoad\\Down7", 7);
  PrepareStore();
  EXPECT_EQ(Dword(kDirKey, "Number"), 7u);
  EXPECT_TRUE(Exists("Software\\Kovo\\DownLoad\\Down7"));
}

TEST_F(RecordStoreTest, NextRecordNumberIsTheSmallestUnusedNumber) {
  struct Case {
    std::vector<std::string> names;
    std::int32_t expected;
  } cases[] = {
      {{}, 0},
      {{"Down0", "Down1", "Down3"}, 2},
      {{"Down1", "Down2"}, 0},
      {{"Down0", "down1"}, 1},             // names compare with case
      {{"Down0", "Down01", "Down1x"}, 1},  // not the text of "Down%d"
      {{"Down-1", "Down+1", "Down 1", "Down4294967296", "Down1"}, 0},
      {{"Down0", "Down1", "Down2", "Down3", "Down4", "Down5", "Down6", "Down7", "Down8", "Down9",
        "Down10", "Other"},
       11},
  };
  for (const Case& c : cases) {
    support::ScopedRegistry fresh;
    PrepareStore();
    std::vector<Record> records;
    for (const std::string& name : c.names) records.push_back({name, {}});
    AddRecords(records);
    EXPECT_EQ(NextRecordNumber(), c.expected) << ::testing::PrintToString(c.names);
  }
}

TEST_F(RecordStoreTest, NextRecordNumberWithoutTheDownLoadKeyIsZero) {
  EXPECT_EQ(NextRecordNumber(), 0);
}

TEST_F(RecordStoreTest, CreateRecordMakesTheKeyAndStoresItsNumber) {
  PrepareStore();
  CreateRecord("Software\\Kovo\\DownLoad\\Down5", 5);
  EXPECT_TRUE(Exists("Software\\Kovo\\DownLoad\\Down5"));
  EXPECT_TRUE(ValueNames("Software\\Kovo\\DownLoad\\Down5").empty());
  EXPECT_EQ(Dword(kDirKey, "Number"), 5u);
}

const std::string kUrl = "http://example.test/files/a.bin";
const std::string kDest = "/home/user/a.bin";

Values RecordOf(const std::string& url, const std::string& dest,
                std::optional<std::string> percent) {
  Values values = {{"URL", url}, {"FileName", dest}, {"Comment", ""}};
  if (percent) values["Percent"] = *percent;
  return values;
}

TEST_F(RecordStoreTest, FindRecordTakesTheFirstMatchAndJudgesItsPercent) {
  struct Case {
    const char* what;
    std::vector<Record> records;
    BOOL flag;
    std::string key_name;
  } cases[] = {
      {"no records", {}, FALSE, ""},
      {"unfinished", {{"Down0", RecordOf(kUrl, kDest, "42%")}}, TRUE, "Down0"},
      {"without Percent", {{"Down0", RecordOf(kUrl, kDest, std::nullopt)}}, FALSE, "Down0"},
      {"complete", {{"Down0", RecordOf(kUrl, kDest, "100%")}}, FALSE, "Down0"},
      {"empty Percent", {{"Down0", RecordOf(kUrl, kDest, "")}}, TRUE, "Down0"},
      {"Percent 100 without sign", {{"Down0", RecordOf(kUrl, kDest, "100")}}, TRUE, "Down0"},
      {"destination in other case",
       {{"Down0", RecordOf(kUrl, "/home/user/A.bin", "42%")}},
       FALSE,
       ""},
      {"URL in other case",
       {{"Down0", RecordOf("http://EXAMPLE.test/files/a.bin", kDest, "42%")}},
       FALSE,
       ""},
      {"destination with trailing space",
       {{"Down0", RecordOf(kUrl, kDest + " ", "42%")}},
       FALSE,
       ""},
      {"first of two is complete",
       {{"Down0", RecordOf(kUrl, kDest, "100%")}, {"Down1", RecordOf(kUrl, kDest, "50%")}},
       FALSE,
       "Down0"},
      {"first of two is unfinished",
       {{"Down1", RecordOf(kUrl, kDest, "100%")}, {"Down0", RecordOf(kUrl, kDest, "50%")}},
       TRUE,
       "Down0"},
      {"enumeration order, not number order",
       {{"Down2", RecordOf(kUrl, kDest, "100%")}, {"Down10", RecordOf(kUrl, kDest, "50%")}},
       TRUE,
       "Down10"},
      {"records lacking FileName or URL never match",
       {{"Down0", {{"URL", kUrl}, {"Percent", "10%"}}},
        {"Down1", {{"FileName", kDest}, {"Percent", "10%"}}},
        {"Down2", RecordOf(kUrl, kDest, "20%")}},
       TRUE,
       "Down2"},
      {"other downloads are passed over",
       {{"Down0", RecordOf(kUrl + "x", kDest, "10%")},
        {"Down1", RecordOf(kUrl, kDest + "x", "10%")},
        {"Down2", RecordOf(kUrl, kDest, "100%")}},
       FALSE,
       "Down2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::ScopedRegistry fresh;
    PrepareStore();
    AddRecords(c.records);
    std::string key_name = "stale";
    EXPECT_EQ(FindRecord(kUrl, kDest, key_name), c.flag);
    EXPECT_EQ(key_name, c.key_name);
    // From one read: the same answer, and the number a new record would take.
    std::int32_t next = -2;
    key_name = "stale";
    EXPECT_EQ(FindRecord(kUrl, kDest, key_name, &next), c.flag);
    EXPECT_EQ(key_name, c.key_name);
    EXPECT_EQ(next, c.flag != FALSE ? -1 : NextRecordNumber());
  }
}

TEST_F(RecordStoreTest, FindRecordWithoutTheDownLoadKeyFindsNothing) {
  std::string key_name = "stale";
  EXPECT_EQ(FindRecord(kUrl, kDest, key_name), FALSE);
  EXPECT_EQ(key_name, "");
}

TEST_F(RecordStoreTest, ALongUrlStillFindsItsRecord) {
  PrepareStore();
  const std::string url = "http://example.test/" + std::string(8000, 'q');
  AddRecords({{"Down0", RecordOf(url, kDest, "30%")}});
  std::string key_name;
  EXPECT_EQ(FindRecord(url, kDest, key_name), TRUE);
  EXPECT_EQ(key_name, "Down0");
}

// A subkey whose name does not fit the enumeration bound ends the list: the records after it are
// not found. Its neighbours' numbers still count as used, so no new download takes over a record
// that exists but was not listed.
TEST_F(RecordStoreTest, ALongSubkeyNameEndsTheEnumeration) {
  PrepareStore();
  const std::string long_name = "Down0" + std::string(50, 'z');  // sorts between Down0 and Down1
  AddRecords({{"Down0", RecordOf(kUrl + "/other", kDest, "10%")},
              {long_name, {}},
              {"Down1", RecordOf(kUrl, kDest, "10%")}});
  std::string key_name = "stale";
  EXPECT_EQ(FindRecord(kUrl, kDest, key_name), FALSE);
  EXPECT_EQ(key_name, "");
  EXPECT_EQ(NextRecordNumber(), 2);

  // A name of 49 characters is still listed.
  support::ScopedRegistry fresh;
  PrepareStore();
  const std::string fits = "Down0" + std::string(44, 'z');
  AddRecords({{fits, {}}, {"Down1", RecordOf(kUrl, kDest, "10%")}});
  EXPECT_EQ(FindRecord(kUrl, kDest, key_name), TRUE);
  EXPECT_EQ(key_name, "Down1");
  EXPECT_EQ(NextRecordNumber(), 0);
}

TEST_F(RecordStoreTest, CompletedAndDeletedRecordFreesItsNumber) {
  PrepareStore();
  AddRecords({{"Down0", RecordOf(kUrl, kDest, "50%")}, {"Down1", RecordOf(kUrl, "/b", "50%")}});
  CRegistryKey key;
  ASSERT_EQ(key.OpenKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad\\Down0"), TRUE);
  key.SetDwordValue("Image", 0);
  key.SetStringValue("Percent", "100%");
  EXPECT_EQ(key.DeleteKey(HKEY_CURRENT_USER, "Software\\Kovo\\DownLoad\\Down0"), TRUE);
  key.CloseKey();
  std::string key_name;
  EXPECT_EQ(FindRecord(kUrl, kDest, key_name), FALSE);
  EXPECT_EQ(key_name, "");
  EXPECT_EQ(NextRecordNumber(), 0);
}

// Threads that each take the store lock around numbering and creating never share a record.
TEST_F(RecordStoreTest, RecordCreationUnderTheStoreLockGivesDistinctNumbers) {
  PrepareStore();
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  std::vector<std::vector<std::int32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < kEach; ++i) {
        platform::StoreLock lock;
        std::int32_t n = NextRecordNumber();
        CreateRecord(std::string(kRecordPathPrefix) + "Down" + std::to_string(n), n);
        got[t].push_back(n);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int32_t> all;
  for (const auto& numbers : got) all.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
}

}  // namespace
