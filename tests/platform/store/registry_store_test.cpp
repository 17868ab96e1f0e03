// The store when its file is corrupt or its disk is full: a corrupt store is kept aside and
// replaced, an existing store is read without writing, failed writes are retried and, at the
// end, reported with the store's path and reason.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/store/registry.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"
#include "support/registry_sqlite.h"
#include "support/sqlite_fault_vfs.h"
#include "support/temp_dir.h"

namespace {

using platform::RegKey;
using platform::RegStatus;

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

std::string query(RegKey key, const std::string& name) {
  std::string out;
  RegStatus status = platform::query_string_value(key, name, 1024, &out);
  return status == RegStatus::ok ? out : std::string("<") + platform::to_string(status) + ">";
}

// Makes a store holding HKEY_CURRENT_USER\Rec with "Percent" = "40%", and closes it.
void make_store(support::ScopedRegistry& registry) {
  RegKey key = RegKey::null;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key, "Percent", "40%"), RegStatus::ok);
  platform::close_key(key);
  registry.reopen();
}

// The log is folded into the database when it holds many pages, not at every exit: a command
// that commits a little leaves the database file as it was (folding costs syncs of the log and
// of the database, and the next command's first commit a sync of the log it starts again).
TEST(RegistryStoreLog, IsFoldedWhenLongNotAtEveryExit) {
  support::ScopedRegistry registry;
  // A long history: the log file has grown to its full length and been folded.
  RegKey key = RegKey::null;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
  const std::string page(3000, 'p');
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(platform::set_string_value(key, "V" + std::to_string(i), page), RegStatus::ok);
    ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  }
  platform::close_key(key);
  registry.reopen();

  // Short commands, each a commit or two and an exit.
  const std::string before = support::read_file(registry.database_path());
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(platform::open_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(key, "Percent", std::to_string(run) + "%"), RegStatus::ok);
    platform::close_key(key);
    registry.reopen();
  }
  EXPECT_TRUE(support::read_file(registry.database_path()) == before)
      << "a short log was folded into the database at exit";
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
  EXPECT_EQ(query(key, "Percent"), "2%");

  // A log grown long again is folded.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(platform::set_string_value(key, "W" + std::to_string(i), page), RegStatus::ok);
    ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  }
  platform::close_key(key);
  registry.reopen();
  EXPECT_FALSE(support::read_file(registry.database_path()) == before);
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
  std::string last;
  EXPECT_EQ(platform::query_string_value(key, "W299", 4096, &last), RegStatus::ok);
  EXPECT_EQ(last, page);
  EXPECT_EQ(query(key, "Percent"), "2%");
  platform::close_key(key);
}

// A flush that ran a pre-commit hook is synced; the commits after it are not made to wait for
// the disk as well (a finished download deletes its record right after its last positions).
TEST(RegistryStoreLog, OnlyTheFlushOfHookedValuesWaitsForTheDisk) {
  support::sqlite_syncs();  // counting, for the store opened below
  support::ScopedRegistry registry;
  RegKey record = RegKey::null;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Rec", &record), RegStatus::ok);
  ASSERT_EQ(platform::set_pre_commit_hook(record, [] { return true; }), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(record, "BreakLength0", "100"), RegStatus::ok);
  const long before = support::sqlite_syncs();
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  const long synced = support::sqlite_syncs();
  EXPECT_GT(synced, before) << "hooked values committed without a sync";

  RegKey other = RegKey::null;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Other", &other), RegStatus::ok);
  platform::close_key(other);
  ASSERT_EQ(platform::delete_key(RegKey::current_user, "Other"), RegStatus::ok);
  EXPECT_EQ(support::sqlite_syncs(), synced);
  ASSERT_EQ(platform::set_pre_commit_hook(record, {}), RegStatus::ok);
  platform::close_key(record);
}

TEST(RegistryCorruptStore, IsKeptAsideWithItsLogFilesAndReplaced) {
  struct Case {
    const char* name;
    bool log_files;
  } cases[] = {{"random bytes", false}, {"random bytes with log files", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedRegistry registry;
    const std::string dir = registry.data_home() + "/quenlo";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string junk = support::pattern_bytes(8192, 7);
    ASSERT_TRUE(support::write_file(registry.database_path(), junk));
    if (c.log_files) {
      ASSERT_TRUE(support::write_file(registry.database_path() + "-wal", "wal junk"));
      ASSERT_TRUE(support::write_file(registry.database_path() + "-shm", "shm junk"));
    }

    testing::internal::CaptureStderr();
    RegKey key = RegKey::null;
    const RegStatus created = platform::create_key(RegKey::current_user, "K", &key);
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_EQ(created, RegStatus::ok);
    platform::close_key(key);

    std::string aside;
    for (const std::string& name : files_in(dir)) {
      if (name.rfind("registry.db.corrupt-", 0) == 0 && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        aside = name;
      }
    }
    ASSERT_FALSE(aside.empty());
    // registry.db.corrupt-YYYYMMDD-HHMMSS
    ASSERT_EQ(aside.size(), std::string("registry.db.corrupt-").size() + 15) << aside;
    EXPECT_EQ(aside[28], '-');
    EXPECT_EQ(support::read_file(dir + "/" + aside), junk);
    if (c.log_files) {
      EXPECT_EQ(support::read_file(dir + "/" + aside + "-wal"), "wal junk");
      EXPECT_EQ(support::read_file(dir + "/" + aside + "-shm"), "shm junk");
    }
    // One line, naming the store, the reason and where the old file went.
    EXPECT_EQ(warning.find('\n'), warning.size() - 1) << warning;
    EXPECT_NE(warning.find(registry.database_path()), std::string::npos) << warning;
    EXPECT_NE(warning.find("not a database"), std::string::npos) << warning;
    EXPECT_NE(warning.find(aside), std::string::npos) << warning;
    EXPECT_TRUE(platform::registry_condition().writable);

    registry.reopen();
    EXPECT_EQ(support::sqlite_command(registry.database_path(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(support::sqlite_command(registry.database_path(),
                                      "SELECT count(*) FROM reg_entries WHERE path LIKE '%\\K'"),
              "0");  // a key has no values; its row is in reg_key
    EXPECT_EQ(platform::open_key(RegKey::current_user, "K", &key), RegStatus::ok);
    platform::close_key(key);
  }
}

TEST(RegistryStoreOpening, AnExistingStoreIsOnlyRead) {
  support::ScopedRegistry registry;
  make_store(registry);
  const std::string before = support::read_file(registry.database_path());
  RegKey key = RegKey::null;
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
  EXPECT_EQ(query(key, "Percent"), "40%");
  platform::close_key(key);
  registry.reopen();
  EXPECT_EQ(support::read_file(registry.database_path()), before);
}

// A store made before it had an index of "FileName" values is read as it is, and gains the index
// with its first write; lookups by value give the same answers either way.
TEST(RegistryStoreOpening, AStoreWithoutTheValueIndexGainsItWithItsFirstWrite) {
  support::ScopedRegistry registry;
  make_store(registry);
  {
    RegKey key = RegKey::null;
    ASSERT_EQ(platform::create_key(RegKey::current_user, "Rec\\Down0", &key), RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(key, "FileName", "/tmp/f"), RegStatus::ok);
    platform::close_key(key);
  }
  registry.reopen();
  const std::string db = registry.database_path();
  const std::string index_query =
      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'reg_value_file_name'";
  ASSERT_EQ(support::sqlite_command(db, index_query), "1");
  ASSERT_EQ(support::sqlite_command(
                db, "DROP INDEX reg_value_file_name; PRAGMA wal_checkpoint(TRUNCATE);"),
            "0|0|0");
  const std::string before = support::read_file(db);

  const auto find = [] {
    RegKey parent = RegKey::null;
    std::vector<platform::SubkeyStrings> list;
    if (platform::open_key(RegKey::current_user, "Rec", &parent) != RegStatus::ok ||
        platform::query_matching_subkeys(parent, {{"FileName", "/tmp/f"}}, {}, 64, 0, &list) !=
            RegStatus::ok) {
      list.clear();
    }
    platform::close_key(parent);
    return list.size() == 1 ? list[0].name : std::string("<none>");
  };
  EXPECT_EQ(find(), "Down0");
  registry.reopen();
  EXPECT_EQ(support::read_file(db), before);  // opening and reading wrote nothing
  EXPECT_EQ(support::sqlite_command(db, index_query), "0");

  RegKey other = RegKey::null;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Other", &other), RegStatus::ok);
  platform::close_key(other);
  EXPECT_EQ(find(), "Down0");
  registry.reopen();
  EXPECT_EQ(support::sqlite_command(db, index_query), "1");
}

// The disk is full: reads go on, writes fail and say why, and a value that cannot be saved is
// tried again, and reported at the end when it still cannot.
class RegistryFullDisk : public ::testing::Test {
 protected:
  // The layer applies to connections opened after it is installed: before the store opens.
  RegistryFullDisk() { support::sqlite_refuse_writes(false); }
  ~RegistryFullDisk() override { support::sqlite_refuse_writes(false); }
  support::ScopedRegistry registry_;
};

TEST_F(RegistryFullDisk, ReadsGoOnAndWritesFailNamingTheStoreAndReason) {
  make_store(registry_);
  support::sqlite_refuse_writes(true);
  RegKey key = RegKey::null;
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
  EXPECT_EQ(query(key, "Percent"), "40%");
  EXPECT_TRUE(platform::registry_condition().writable);  // nothing has failed yet

  RegKey other = RegKey::null;
  EXPECT_EQ(platform::create_key(RegKey::current_user, "New", &other), RegStatus::failed);
  platform::RegistryCondition condition = platform::registry_condition();
  EXPECT_TRUE(condition.readable);
  EXPECT_FALSE(condition.writable);
  EXPECT_EQ(condition.path, registry_.database_path());
  EXPECT_NE(condition.reason.find("full"), std::string::npos) << condition.reason;
  const std::string message = condition.message();
  EXPECT_NE(message.find(registry_.database_path()), std::string::npos) << message;
  EXPECT_NE(message.find("cannot be written"), std::string::npos) << message;

  // Kept in memory, so this process still reads it, and saved once the disk has room again,
  // without being asked.
  ASSERT_EQ(platform::set_string_value(key, "Percent", "50%"), RegStatus::ok);
  EXPECT_EQ(platform::flush_registry(), RegStatus::failed);
  EXPECT_EQ(query(key, "Percent"), "50%");
  support::sqlite_refuse_writes(false);
  EXPECT_TRUE(support::wait_until([&] {
    return support::sqlite_command(registry_.database_path(),
                                   "SELECT data FROM reg_entries WHERE name = 'Percent'") == "50%";
  }));
  EXPECT_TRUE(platform::registry_condition().writable) << platform::registry_condition().reason;
  platform::close_key(key);
}

TEST_F(RegistryFullDisk, ValuesThatCannotBeSavedAtTheEndAreReported) {
  make_store(registry_);
  RegKey key = RegKey::null;
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
  support::sqlite_refuse_writes(true);
  ASSERT_EQ(platform::set_string_value(key, "Percent", "60%"), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key, "BreakLength0", "600"), RegStatus::ok);
  testing::internal::CaptureStderr();
  registry_.reopen();  // closes the store as the end of the process does
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("2 record values could not be saved"), std::string::npos) << report;
  EXPECT_NE(report.find(registry_.database_path()), std::string::npos) << report;
  EXPECT_NE(report.find("database or disk is full"), std::string::npos) << report;
  support::sqlite_refuse_writes(false);
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
  EXPECT_EQ(query(key, "Percent"), "40%");
  platform::close_key(key);
}

}  // namespace
