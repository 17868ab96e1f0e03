// The per-user registry: keys, values, enumeration order, deletion with open handles,
// persistence, file modes and thread safety.
#include "platform/store/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/testing/faults.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"
#include "support/registry_sqlite.h"
#include "support/temp_dir.h"

namespace {

using platform::RegKey;
using platform::RegStatus;
using platform::RegType;

// Owns a handle for the length of a test.
class Key {
 public:
  Key() = default;
  ~Key() { platform::close_key(key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  RegKey* out() {
    platform::close_key(key_);
    key_ = RegKey::null;
    return &key_;
  }
  RegKey get() const { return key_; }

 private:
  RegKey key_ = RegKey::null;
};

// Reads one value straight from the database file, as a user would with the sqlite3 command.
std::string read_database_value(const std::string& db_path, const std::string& path,
                                const std::string& name) {
  return support::sqlite_command(db_path, "SELECT data FROM reg_entries WHERE path = '" + path +
                                              "' AND name = '" + name + "'");
}

class RegistryTest : public ::testing::Test {
 protected:
  std::string query(RegKey key, const std::string& name, std::size_t bound = 1 << 20) {
    std::string out = "<unset>";
    RegStatus status = platform::query_string_value(key, name, bound, &out);
    return status == RegStatus::ok ? out : std::string("<") + platform::to_string(status) + ">";
  }

  std::vector<std::string> subkeys(RegKey key) {
    std::vector<std::string> names;
    std::string name;
    for (std::uint32_t i = 0; platform::enum_key(key, i, 256, &name) == RegStatus::ok; ++i) {
      names.push_back(name);
    }
    return names;
  }

  support::ScopedRegistry registry_;
};

TEST_F(RegistryTest, OpenFindsOnlyExistingKeysAndCreateMakesMissingParents) {
  Key key;
  EXPECT_EQ(platform::open_key(RegKey::current_user, "Software\\A\\B", key.out()),
            RegStatus::not_found);
  EXPECT_EQ(key.get(), RegKey::null);

  bool created = false;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Software\\A\\B", key.out(), &created),
            RegStatus::ok);
  EXPECT_TRUE(created);
  EXPECT_NE(key.get(), RegKey::null);
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Software\\A\\B", key.out(), &created),
            RegStatus::ok);
  EXPECT_FALSE(created);

  Key parent;
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Software\\A", parent.out()), RegStatus::ok);
  Key child;
  EXPECT_EQ(platform::open_key(parent.get(), "B", child.out()), RegStatus::ok);
  // The two roots are separate trees.
  EXPECT_EQ(platform::open_key(RegKey::classes_root, "Software\\A", child.out()),
            RegStatus::not_found);
}

TEST_F(RegistryTest, PathsThatBreakTheRulesAreRefused) {
  const std::string long_level(256, 'x');
  const std::string cases[] = {
      "\\A", "A\\", "A\\\\B", long_level, "A\\" + long_level, std::string("A\0B", 3)};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    Key key;
    EXPECT_EQ(platform::create_key(RegKey::current_user, path, key.out()), RegStatus::bad_path);
    EXPECT_EQ(platform::open_key(RegKey::current_user, path, key.out()), RegStatus::bad_path);
    EXPECT_EQ(platform::delete_key(RegKey::current_user, path), RegStatus::bad_path);
  }
  Key key;
  EXPECT_EQ(platform::create_key(RegKey::current_user, std::string(255, 'x'), key.out()),
            RegStatus::ok);
}

TEST_F(RegistryTest, InvalidHandlesFailEveryOperation) {
  Key key;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "K", key.out()), RegStatus::ok);
  RegKey closed = key.get();
  platform::close_key(closed);
  platform::close_key(closed);  // twice does nothing
  for (RegKey bad : {RegKey::null, closed, static_cast<RegKey>(987654321)}) {
    std::string text = "keep";
    std::uint32_t number = 7;
    RegKey out = RegKey::null;
    EXPECT_EQ(platform::set_string_value(bad, "v", "x"), RegStatus::invalid_handle);
    EXPECT_EQ(platform::set_dword_value(bad, "v", 1), RegStatus::invalid_handle);
    EXPECT_EQ(platform::query_string_value(bad, "v", 100, &text), RegStatus::invalid_handle);
    EXPECT_EQ(platform::query_dword_value(bad, "v", &number), RegStatus::invalid_handle);
    EXPECT_EQ(platform::enum_key(bad, 0, 100, &text), RegStatus::invalid_handle);
    EXPECT_EQ(platform::open_key(bad, "", &out), RegStatus::invalid_handle);
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(number, 7u);
  }
}

TEST_F(RegistryTest, ValuesAreStoredReplacedAndReadWithTheirTypes) {
  Key key;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Values", key.out()), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key.get(), "s", "text"), RegStatus::ok);
  ASSERT_EQ(platform::set_dword_value(key.get(), "d", 0xFFFFFFFFu), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key.get(), "", ""), RegStatus::ok);  // default value
  ASSERT_EQ(platform::set_string_value(key.get(), "z", std::string("ab\0cd", 5)), RegStatus::ok);

  for (int round = 0; round < 2; ++round) {  // pending, then read back from the database
    SCOPED_TRACE(round);
    EXPECT_EQ(query(key.get(), "s"), "text");
    EXPECT_EQ(query(key.get(), ""), "");
    EXPECT_EQ(query(key.get(), "z"), "ab");  // a string ends at its first zero byte
    EXPECT_EQ(query(key.get(), "S"), "<not_found>");
    EXPECT_EQ(query(key.get(), "d"), "<wrong_type>");
    std::uint32_t number = 0;
    EXPECT_EQ(platform::query_dword_value(key.get(), "d", &number), RegStatus::ok);
    EXPECT_EQ(number, 0xFFFFFFFFu);
    EXPECT_EQ(platform::query_dword_value(key.get(), "s", &number), RegStatus::wrong_type);
    ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  }
  // A value may change its type.
  ASSERT_EQ(platform::set_dword_value(key.get(), "s", 5), RegStatus::ok);
  EXPECT_EQ(query(key.get(), "s"), "<wrong_type>");
}

TEST_F(RegistryTest, StringBoundCountsTheTerminatingZero) {
  Key key;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Bound", key.out()), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key.get(), "v", std::string(199, 'a')), RegStatus::ok);
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed);
    std::string out = "unchanged";
    EXPECT_EQ(platform::query_string_value(key.get(), "v", 200, &out), RegStatus::ok);
    EXPECT_EQ(out, std::string(199, 'a'));
    out = "unchanged";
    EXPECT_EQ(platform::query_string_value(key.get(), "v", 199, &out), RegStatus::more_data);
    EXPECT_EQ(out, "unchanged");
    platform::flush_registry();
  }
}

TEST_F(RegistryTest, SubkeysAreEnumeratedInByteOrderOfTheirNames) {
  Key parent;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "P", parent.out()), RegStatus::ok);
  for (const char* name : {"b", "Down2", "a1", "B", "Down10", "a"}) {
    Key child;
    ASSERT_EQ(platform::create_key(parent.get(), name, child.out()), RegStatus::ok);
  }
  Key grandchild;  // only direct subkeys are listed
  ASSERT_EQ(platform::create_key(parent.get(), "a\\deep", grandchild.out()), RegStatus::ok);
  EXPECT_EQ(subkeys(parent.get()),
            (std::vector<std::string>{"B", "Down10", "Down2", "a", "a1", "b"}));

  std::string out = "unchanged";
  EXPECT_EQ(platform::enum_key(parent.get(), 6, 256, &out), RegStatus::no_more_items);
  EXPECT_EQ(platform::enum_key(parent.get(), 1, 6, &out), RegStatus::more_data);  // "Down10"
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(platform::enum_key(parent.get(), 1, 7, &out), RegStatus::ok);
  EXPECT_EQ(out, "Down10");
  Key empty;
  ASSERT_EQ(platform::open_key(parent.get(), "B", empty.out()), RegStatus::ok);
  EXPECT_EQ(platform::enum_key(empty.get(), 0, 256, &out), RegStatus::no_more_items);
}

TEST_F(RegistryTest, ValueEnumerationIncludesPendingWrites) {
  Key key;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "E", key.out()), RegStatus::ok);
  ASSERT_EQ(platform::set_dword_value(key.get(), "b", 1), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key.get(), "a", "x"), RegStatus::ok);
  std::vector<std::pair<std::string, RegType>> seen;
  std::string name;
  RegType type{};
  for (std::uint32_t i = 0; platform::enum_value(key.get(), i, &name, &type) == RegStatus::ok;
       ++i) {
    seen.emplace_back(name, type);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, RegType>>{{"a", RegType::string},
                                                                {"b", RegType::dword}}));
}

TEST_F(RegistryTest, DeleteValueRemovesPendingAndStoredValues) {
  Key key;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "D", key.out()), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key.get(), "stored", "1"), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key.get(), "pending", "2"), RegStatus::ok);
  EXPECT_EQ(platform::delete_value(key.get(), "stored"), RegStatus::ok);
  EXPECT_EQ(platform::delete_value(key.get(), "pending"), RegStatus::ok);
  EXPECT_EQ(platform::delete_value(key.get(), "pending"), RegStatus::not_found);
  registry_.reopen();
  ASSERT_EQ(platform::open_key(RegKey::current_user, "D", key.out()), RegStatus::ok);
  EXPECT_EQ(query(key.get(), "stored"), "<not_found>");
  EXPECT_EQ(query(key.get(), "pending"), "<not_found>");
}

TEST_F(RegistryTest, DeletedKeyFailsEveryUseOfItsOpenHandles) {
  Key held;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "R\\Rec", held.out()), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(held.get(), "v", "old"), RegStatus::ok);

  EXPECT_EQ(platform::delete_key(RegKey::current_user, "R"), RegStatus::has_subkeys);
  EXPECT_EQ(platform::delete_key(RegKey::current_user, ""), RegStatus::has_subkeys);  // a root
  EXPECT_EQ(platform::delete_key(RegKey::current_user, "R\\Nothing"), RegStatus::not_found);
  ASSERT_EQ(platform::delete_key(RegKey::current_user, "R\\Rec"), RegStatus::ok);

  std::string out = "unchanged";
  EXPECT_EQ(platform::set_string_value(held.get(), "v", "late"), RegStatus::key_deleted);
  EXPECT_EQ(platform::set_dword_value(held.get(), "n", 1), RegStatus::key_deleted);
  EXPECT_EQ(platform::query_string_value(held.get(), "v", 100, &out), RegStatus::key_deleted);
  EXPECT_EQ(platform::enum_key(held.get(), 0, 100, &out), RegStatus::key_deleted);
  EXPECT_EQ(out, "unchanged");

  // A new key at the same path starts empty, and the old handle stays dead.
  Key fresh;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "R\\Rec", fresh.out()), RegStatus::ok);
  EXPECT_EQ(query(fresh.get(), "v"), "<not_found>");
  EXPECT_EQ(platform::set_string_value(held.get(), "v", "late"), RegStatus::key_deleted);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  EXPECT_EQ(query(fresh.get(), "v"), "<not_found>");
  EXPECT_EQ(platform::delete_key(RegKey::current_user, "R"), RegStatus::has_subkeys);
}

TEST_F(RegistryTest, WritesPendingAtDeletionDoNotBringTheKeyBack) {
  {
    Key key;
    ASSERT_EQ(platform::create_key(RegKey::current_user, "Gone", key.out()), RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(key.get(), "v", "x"), RegStatus::ok);
    ASSERT_EQ(platform::delete_key(RegKey::current_user, "Gone"), RegStatus::ok);
  }
  registry_.reopen();
  Key key;
  EXPECT_EQ(platform::open_key(RegKey::current_user, "Gone", key.out()), RegStatus::not_found);
}

TEST_F(RegistryTest, NamesAreCaseSensitive) {
  Key upper;
  Key lower;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Key", upper.out()), RegStatus::ok);
  EXPECT_EQ(platform::open_key(RegKey::current_user, "key", lower.out()), RegStatus::not_found);
  ASSERT_EQ(platform::create_key(RegKey::current_user, "key", lower.out()), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(upper.get(), "Name", "upper"), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(lower.get(), "Name", "lower"), RegStatus::ok);
  EXPECT_EQ(query(upper.get(), "Name"), "upper");
  EXPECT_EQ(query(upper.get(), "name"), "<not_found>");
  EXPECT_EQ(query(lower.get(), "Name"), "lower");
}

TEST_F(RegistryTest, KeysAndValuesSurviveReopening) {
  {
    Key key;
    ASSERT_EQ(platform::create_key(RegKey::classes_root, "QUENLO.X\\CLSID", key.out()),
              RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(key.get(), "", "{1234}"), RegStatus::ok);
    ASSERT_EQ(platform::set_dword_value(key.get(), "n", 42), RegStatus::ok);
  }
  registry_.reopen();  // flushes what was pending
  Key key;
  ASSERT_EQ(platform::open_key(RegKey::classes_root, "QUENLO.X\\CLSID", key.out()), RegStatus::ok);
  EXPECT_EQ(query(key.get(), ""), "{1234}");
  std::uint32_t n = 0;
  EXPECT_EQ(platform::query_dword_value(key.get(), "n", &n), RegStatus::ok);
  EXPECT_EQ(n, 42u);
}

TEST_F(RegistryTest, ValueWritesReachTheDatabaseWithoutAnExplicitFlush) {
  Key key;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Software\\W", key.out()), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(key.get(), "v", "written"), RegStatus::ok);
  const std::string db = registry_.database_path();
  EXPECT_TRUE(support::wait_until(
      [&] { return read_database_value(db, "HKEY_CURRENT_USER\\Software\\W", "v") == "written"; },
      20000));
}

TEST_F(RegistryTest, DatabaseExplainsItselfToTheSqliteCommand) {
  Key key;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Software\\Kovo\\Dir", key.out()),
            RegStatus::ok);
  ASSERT_EQ(platform::set_dword_value(key.get(), "Number", 3), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  const std::string db = registry_.database_path();
  EXPECT_NE(support::sqlite_command(db, ".schema").find("1 HKEY_CURRENT_USER"), std::string::npos);
  EXPECT_EQ(support::sqlite_command(db, "SELECT path, name, type, data FROM reg_entries"),
            "HKEY_CURRENT_USER\\Software\\Kovo\\Dir|Number|REG_DWORD|3");
}

TEST_F(RegistryTest, StoreIsPrivateToTheUser) {
  Key key;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "K", key.out()), RegStatus::ok);
  EXPECT_EQ(platform::registry_database_path(), registry_.database_path());
  struct stat dir {};
  struct stat file {};
  ASSERT_EQ(::stat((registry_.data_home() + "/quenlo").c_str(), &dir), 0);
  ASSERT_EQ(::stat(registry_.database_path().c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
}

TEST_F(RegistryTest, ExistingDirectoryAndFileAreNarrowedToTheUser) {
  const std::string dir = registry_.data_home() + "/quenlo";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(support::write_file(registry_.database_path(), ""));
  ASSERT_EQ(::chmod(registry_.database_path().c_str(), 0644), 0);
  Key key;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "K", key.out()), RegStatus::ok);
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(registry_.database_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Where the store goes, by the environment.
TEST(RegistryLocation, FollowsXdgDataHomeAndFallsBackToHome) {
  support::TempDir home;
  support::ScopedRegistry registry;  // restores XDG_DATA_HOME afterwards
  std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  struct Case {
    const char* xdg;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"/data/x", "/data/x/quenlo/registry.db"},
      {nullptr, home.path() + "/.local/share/quenlo/registry.db"},
      {"relative/dir", home.path() + "/.local/share/quenlo/registry.db"},  // ignored
  };
  for (const Case& c : cases) {
    if (c.xdg != nullptr) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(platform::registry_database_path(), c.expected);
  }
  // The fallback location is created on first use.
  ::unsetenv("XDG_DATA_HOME");
  platform::testing::close_registry();
  RegKey key = RegKey::null;
  EXPECT_EQ(platform::create_key(RegKey::current_user, "K", &key), RegStatus::ok);
  platform::close_key(key);
  platform::testing::close_registry();
  struct stat info {};
  EXPECT_EQ(::stat((home.path() + "/.local/share/quenlo/registry.db").c_str(), &info), 0);
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(RegistryFailure, DataHomeThatIsAFileFailsCleanly) {
  support::ScopedRegistry registry;
  ASSERT_TRUE(support::write_file(registry.data_home() + "/quenlo", "file"));
  RegKey key = RegKey::null;
  EXPECT_EQ(platform::open_key(RegKey::current_user, "K", &key), RegStatus::failed);
  platform::StoreLock lock;
  EXPECT_FALSE(lock.held());
}

// Several threads on the same keys: creating, writing, reading, deleting and enumerating at
// once. Run under ThreadSanitizer this shows the store free of races; the end state shows no
// write was lost.
TEST_F(RegistryTest, ConcurrentUseFromManyThreadsLosesNoWrite) {
  constexpr int kWriters = 5;
  constexpr int kWrites = 2000;
  Key shared;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Shared", shared.out()), RegStatus::ok);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w] {
      RegKey key = RegKey::null;
      if (platform::open_key(RegKey::current_user, "Shared", &key) != RegStatus::ok) return;
      const std::string name = "BreakLength" + std::to_string(w);
      for (int i = 1; i <= kWrites; ++i) {
        platform::set_string_value(key, name, std::to_string(i));
        if (i % 500 == 0) platform::flush_registry();
      }
      platform::close_key(key);
    });
  }
  threads.emplace_back([&stop] {  // a churn of keys that come and go beside the record
    for (int i = 0; !stop.load(); ++i) {
      RegKey key = RegKey::null;
      if (platform::create_key(RegKey::current_user, "Shared\\Tmp", &key) == RegStatus::ok) {
        platform::set_dword_value(key, "i", static_cast<std::uint32_t>(i));
        platform::delete_key(RegKey::current_user, "Shared\\Tmp");
        platform::set_dword_value(key, "i", 0);
        platform::close_key(key);
      }
    }
  });
  threads.emplace_back([&stop, &shared] {  // a reader
    std::string out;
    while (!stop.load()) {
      platform::query_string_value(shared.get(), "BreakLength0", 100, &out);
      platform::enum_key(shared.get(), 0, 100, &out);
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop.store(true);
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  registry_.reopen();
  Key key;
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Shared", key.out()), RegStatus::ok);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(query(key.get(), "BreakLength" + std::to_string(w)), std::to_string(kWrites));
  }
}

TEST(StoreLockTest, ExcludesOtherThreads) {
  support::ScopedRegistry registry;
  int inside = 0;  // plain: only one thread may touch it at a time
  int overlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        platform::StoreLock lock;
        if (++inside != 1) ++overlaps;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  platform::StoreLock lock;
  EXPECT_TRUE(lock.held());
}

}  // namespace

namespace {

// A hook that records what the database file held for the value when it ran.
struct HookProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> succeed{true};
  std::string db_path;
  std::string key_path;
  platform::Mutex mutex;
  std::vector<std::string> seen_in_file GUARDED_BY(mutex);

  platform::PreCommitHook make() {
    return [this] {
      calls.fetch_add(1);
      std::string in_file = read_database_value(db_path, key_path, "BreakLength0");
      platform::MutexLock lock(mutex);
      seen_in_file.push_back(in_file);
      return succeed.load();
    };
  }
};

// Creates "Rec", hooked by `probe` (which reads the database at `db_path`), and "Other", not.
void HookedKeys(const std::string& db_path, HookProbe& probe, Key& record, Key& other) {
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Rec", record.out()), RegStatus::ok);
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Other", other.out()), RegStatus::ok);
  probe.db_path = db_path;
  probe.key_path = "HKEY_CURRENT_USER\\Rec";
  ASSERT_EQ(platform::set_pre_commit_hook(record.get(), probe.make()), RegStatus::ok);
}

}  // namespace

TEST_F(RegistryTest, PreCommitHookRunsBeforeTheValuesOfItsKeyAreCommitted) {
  Key record;
  Key other;
  HookProbe probe;
  ASSERT_NO_FATAL_FAILURE(HookedKeys(registry_.database_path(), probe, record, other));

  // Nothing pending for its key: not called.
  ASSERT_EQ(platform::set_string_value(other.get(), "v", "1"), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  EXPECT_EQ(probe.calls.load(), 0);

  ASSERT_EQ(platform::set_string_value(record.get(), "BreakLength0", "100"), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  ASSERT_GE(probe.calls.load(), 1);
  {
    platform::MutexLock lock(probe.mutex);
    EXPECT_EQ(probe.seen_in_file.front(), "");  // not yet committed while the hook ran
  }
  EXPECT_EQ(read_database_value(registry_.database_path(), probe.key_path, "BreakLength0"), "100");

  // Detached by closing its handle: later flushes do not call it.
  Key again;
  ASSERT_EQ(platform::open_key(RegKey::current_user, "Rec", again.out()), RegStatus::ok);
  platform::close_key(record.get());
  const int before = probe.calls.load();
  ASSERT_EQ(platform::set_string_value(again.get(), "BreakLength0", "200"), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  EXPECT_EQ(probe.calls.load(), before);
  EXPECT_EQ(read_database_value(registry_.database_path(), probe.key_path, "BreakLength0"), "200");
}

TEST_F(RegistryTest, PreCommitHookRunsOncePerFlushHoweverManyValuesItsKeyHas) {
  // A record's positions are ten values; each call of its hook syncs a file.
  Key record;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Rec", record.out()), RegStatus::ok);
  HookProbe probe;
  probe.db_path = registry_.database_path();
  probe.key_path = "HKEY_CURRENT_USER\\Rec";
  ASSERT_EQ(platform::set_pre_commit_hook(record.get(), probe.make()), RegStatus::ok);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(platform::set_string_value(record.get(), "BreakLength" + std::to_string(i), "1"),
              RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(record.get(), "ToLength" + std::to_string(i), "9"),
              RegStatus::ok);
  }
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_EQ(read_database_value(registry_.database_path(), probe.key_path, "ToLength4"), "9");
}

TEST_F(RegistryTest, ValuesOfAKeyWhoseHookFailsStayPendingUntilItSucceeds) {
  Key record;
  Key other;
  HookProbe probe;
  probe.succeed = false;
  ASSERT_NO_FATAL_FAILURE(HookedKeys(registry_.database_path(), probe, record, other));

  ASSERT_EQ(platform::set_string_value(record.get(), "BreakLength0", "100"), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(other.get(), "v", "1"), RegStatus::ok);
  platform::flush_registry();
  EXPECT_GE(probe.calls.load(), 1);
  // The other key is committed; this one is not, but this process still reads its value.
  EXPECT_EQ(read_database_value(registry_.database_path(), "HKEY_CURRENT_USER\\Other", "v"), "1");
  EXPECT_EQ(read_database_value(registry_.database_path(), probe.key_path, "BreakLength0"), "");
  EXPECT_EQ(query(record.get(), "BreakLength0"), "100");

  // A newer write made meanwhile wins over the one kept back.
  ASSERT_EQ(platform::set_string_value(record.get(), "BreakLength0", "150"), RegStatus::ok);
  probe.succeed = true;
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  EXPECT_EQ(read_database_value(registry_.database_path(), probe.key_path, "BreakLength0"), "150");

  // An empty hook detaches.
  ASSERT_EQ(platform::set_pre_commit_hook(record.get(), {}), RegStatus::ok);
  const int before = probe.calls.load();
  ASSERT_EQ(platform::set_string_value(record.get(), "BreakLength0", "160"), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  EXPECT_EQ(probe.calls.load(), before);
}

namespace {

// A hook whose calls each wait until the test lets them through: call n returns once
// allow(n) was given.
struct GatedHook {
  platform::Mutex mutex;
  platform::CondVar cv;
  int calls GUARDED_BY(mutex) = 0;
  int allowed GUARDED_BY(mutex) = 0;

  platform::PreCommitHook make() {
    return [this] {
      platform::MutexLock lock(mutex);
      const int mine = ++calls;
      cv.notify_all();
      while (allowed < mine) cv.wait(mutex);
      return true;
    };
  }
  // True once call n has begun; false after 10 s without it.
  bool wait_for_call(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    platform::MutexLock lock(mutex);
    while (calls < n) {
      if (!cv.wait_until(mutex, deadline)) return calls >= n;
    }
    return true;
  }
  void allow(int n) {
    platform::MutexLock lock(mutex);
    allowed = n;
    cv.notify_all();
  }
};

// Waits up to 10 s for the database to hold `want` for the value.
bool database_reaches(const std::string& db_path, const std::string& path, const std::string& name,
                      const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_database_value(db_path, path, name) != want) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST_F(RegistryTest, HookInProgressBlocksNoOtherUseOfTheStore) {
  const std::string db = registry_.database_path();
  Key record;
  Key other;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Rec", record.out()), RegStatus::ok);
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Other", other.out()), RegStatus::ok);
  GatedHook gate;
  ASSERT_EQ(platform::set_pre_commit_hook(record.get(), gate.make()), RegStatus::ok);

  // Written before the hook runs: committed once it returns.
  ASSERT_EQ(platform::set_string_value(other.get(), "v", "a"), RegStatus::ok);
  ASSERT_EQ(platform::set_string_value(record.get(), "BreakLength0", "100"), RegStatus::ok);
  std::thread flusher([] { platform::flush_registry(); });
  ASSERT_TRUE(gate.wait_for_call(1));

  // While the hook runs, another thread opens, reads and writes, and is not held up by it.
  auto use = std::async(std::launch::async, [&] {
    std::string seen;
    Key again;
    if (platform::open_key(RegKey::current_user, "Rec", again.out()) != RegStatus::ok) {
      return std::string("<open failed>");
    }
    seen = query(again.get(), "BreakLength0");
    if (platform::set_string_value(again.get(), "BreakLength0", "200") != RegStatus::ok ||
        platform::set_string_value(other.get(), "v", "b") != RegStatus::ok) {
      return std::string("<write failed>");
    }
    return seen + "," + query(again.get(), "BreakLength0");
  });
  const bool finished = use.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the store's users waited for the hook";
  if (!finished) gate.allow(1000);  // let the stuck user go, so the test ends
  EXPECT_EQ(use.get(), "100,200");

  // Once the hook returns, the values written before it are committed, the later ones stay
  // pending: the next flush's hook has not been let through yet. "b" was written after "200",
  // so it is not committed without it, though its key has no hook.
  gate.allow(1);
  EXPECT_TRUE(database_reaches(db, "HKEY_CURRENT_USER\\Rec", "BreakLength0", "100"));
  EXPECT_TRUE(database_reaches(db, "HKEY_CURRENT_USER\\Other", "v", "a"));
  EXPECT_EQ(query(record.get(), "BreakLength0"), "200");
  {
    Key fresh;
    ASSERT_EQ(platform::open_key(RegKey::current_user, "Other", fresh.out()), RegStatus::ok);
    EXPECT_EQ(query(fresh.get(), "v"), "b");
  }

  gate.allow(1000);
  flusher.join();
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  EXPECT_EQ(read_database_value(db, "HKEY_CURRENT_USER\\Rec", "BreakLength0"), "200");
  EXPECT_EQ(read_database_value(db, "HKEY_CURRENT_USER\\Other", "v"), "b");
}

// Finding subkeys by their values: every match must hold, compared byte for byte and as a string,
// pending writes count, and only the key's own subkeys are listed, in enumeration order.
TEST_F(RegistryTest, MatchingSubkeysAreFoundByTheirStringValues) {
  Key parent;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "P", parent.out()), RegStatus::ok);
  struct Child {
    const char* name;
    std::vector<std::pair<std::string, std::string>> strings;
  } children[] = {
      {"e", {{"FileName", "f"}, {"URL", "u"}, {"Percent", "9%"}}},
      {"a", {{"FileName", "f"}, {"URL", "u"}, {"Percent", "5%"}}},
      {"b", {{"FileName", "f"}, {"URL", "u2"}}},
      {"c", {{"FileName", "F"}, {"URL", "u"}}},   // other letter case
      {"d", {{"FileName", "f "}, {"URL", "u"}}},  // trailing space
      {"g", {{"URL", "u"}}},                      // no FileName
  };
  for (const Child& child : children) {
    Key key;
    ASSERT_EQ(platform::create_key(parent.get(), child.name, key.out()), RegStatus::ok);
    for (const auto& [name, text] : child.strings) {
      ASSERT_EQ(platform::set_string_value(key.get(), name, text), RegStatus::ok);
    }
  }
  {
    Key number;  // the same text as a number is no match
    ASSERT_EQ(platform::create_key(parent.get(), "h", number.out()), RegStatus::ok);
    ASSERT_EQ(platform::set_dword_value(number.get(), "FileName", 7), RegStatus::ok);
    Key elsewhere;  // a subkey of another key
    ASSERT_EQ(platform::create_key(RegKey::current_user, "Q\\a", elsewhere.out()), RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(elsewhere.get(), "FileName", "f"), RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(elsewhere.get(), "URL", "u"), RegStatus::ok);
  }
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  {
    Key late;  // written after the last flush: still pending
    ASSERT_EQ(platform::create_key(parent.get(), "f", late.out()), RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(late.get(), "FileName", "f"), RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(late.get(), "URL", "u"), RegStatus::ok);
  }

  const auto names = [](const std::vector<platform::SubkeyStrings>& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.name);
    return out;
  };
  std::vector<platform::SubkeyStrings> list;
  ASSERT_EQ(platform::query_matching_subkeys(parent.get(), {{"FileName", "f"}, {"URL", "u"}},
                                             {"Percent", "URL"}, 32, 0, &list),
            RegStatus::ok);
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "e", "f"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].values,
            (std::vector<std::optional<std::string>>{std::string("5%"), std::string("u")}));
  EXPECT_EQ(list[2].values[0], std::nullopt);

  ASSERT_EQ(platform::query_matching_subkeys(parent.get(), {{"FileName", "f"}}, {}, 32, 0, &list),
            RegStatus::ok);
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b", "e", "f"}));
  ASSERT_EQ(platform::query_matching_subkeys(parent.get(), {{"FileName", "7"}}, {}, 32, 0, &list),
            RegStatus::ok);
  EXPECT_TRUE(list.empty());
  // By a value the store does not index: the same rules.
  ASSERT_EQ(platform::query_matching_subkeys(parent.get(), {{"URL", "u"}, {"FileName", "f"}},
                                             {"Percent"}, 32, 0, &list),
            RegStatus::ok);
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "e", "f"}));
  ASSERT_EQ(platform::query_matching_subkeys(parent.get(), {{"URL", "u"}}, {}, 32, 0, &list),
            RegStatus::ok);
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "c", "d", "e", "f", "g"}));

  // A name that does not fit the bound ends the list, as it ends an enumeration.
  {
    Key long_name;
    ASSERT_EQ(platform::create_key(parent.get(), "b" + std::string(9, 'z'), long_name.out()),
              RegStatus::ok);
  }
  ASSERT_EQ(platform::query_matching_subkeys(parent.get(), {{"FileName", "f"}, {"URL", "u"}}, {},
                                             32, 10, &list),
            RegStatus::ok);
  EXPECT_EQ(names(list), (std::vector<std::string>{"a"}));
  ASSERT_EQ(platform::query_matching_subkeys(parent.get(), {{"FileName", "f"}, {"URL", "u"}}, {},
                                             32, 11, &list),
            RegStatus::ok);
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "e", "f"}));

  EXPECT_EQ(platform::query_matching_subkeys(RegKey::null, {{"FileName", "f"}}, {}, 32, 0, &list),
            RegStatus::invalid_handle);
}

// Each shape of query (how many names it matches and reads) has its statement kept; more
// shapes than are kept, asked in turn and again, still give each its own answer.
TEST_F(RegistryTest, MatchingSubkeysAnswerEveryShapeOfQueryAskedAgain) {
  Key parent;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "M", parent.out()), RegStatus::ok);
  {
    Key child;
    ASSERT_EQ(platform::create_key(parent.get(), "a", child.out()), RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(child.get(), "FileName", "f"), RegStatus::ok);
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(platform::set_string_value(child.get(), "V" + std::to_string(i), std::to_string(i)),
                RegStatus::ok);
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (int shape = 0; shape < 12; ++shape) {
      SCOPED_TRACE("round " + std::to_string(round) + ", shape " + std::to_string(shape));
      std::vector<std::string> names;
      for (int i = 0; i <= shape; ++i) names.push_back("V" + std::to_string(i));
      std::vector<platform::SubkeyStrings> list;
      ASSERT_EQ(platform::query_matching_subkeys(
                    parent.get(), {{"FileName", "f"}, {"V" + std::to_string(shape), "x"}}, names,
                    32, 0, &list),
                RegStatus::ok);
      EXPECT_TRUE(list.empty());
      ASSERT_EQ(platform::query_matching_subkeys(
                    parent.get(),
                    {{"FileName", "f"}, {"V" + std::to_string(shape), std::to_string(shape)}},
                    names, 32, 0, &list),
                RegStatus::ok);
      ASSERT_EQ(list.size(), 1u);
      ASSERT_EQ(list[0].values.size(), names.size());
      EXPECT_EQ(list[0].values.back(), std::optional<std::string>(std::to_string(shape)));
    }
  }
}

TEST_F(RegistryTest, SubkeyStringsAreReadInOnePassWithPendingWrites) {
  Key parent;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "P", parent.out()), RegStatus::ok);
  for (const char* name : {"b", "a", "c"}) {
    Key child;
    ASSERT_EQ(platform::create_key(parent.get(), name, child.out()), RegStatus::ok);
    if (std::string(name) == "a") {
      ASSERT_EQ(platform::set_string_value(child.get(), "URL", "u-a"), RegStatus::ok);  // pending
      ASSERT_EQ(platform::set_dword_value(child.get(), "Percent", 5), RegStatus::ok);   // a number
    }
    if (std::string(name) == "b") {
      ASSERT_EQ(platform::set_string_value(child.get(), "URL", std::string(40, 'x')),
                RegStatus::ok);
      ASSERT_EQ(platform::set_string_value(child.get(), "Percent", "7%"), RegStatus::ok);
    }
  }
  std::vector<platform::SubkeyStrings> list;
  ASSERT_EQ(platform::query_subkey_strings(parent.get(), {"URL", "Percent"}, 32, &list),
            RegStatus::ok);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[0].values[0], std::optional<std::string>("u-a"));
  EXPECT_EQ(list[0].values[1], std::nullopt);  // a number is no string
  EXPECT_EQ(list[1].name, "b");
  EXPECT_EQ(list[1].values[0], std::nullopt);  // longer than the bound
  EXPECT_EQ(list[1].values[1], std::optional<std::string>("7%"));
  EXPECT_EQ(list[2].name, "c");
  EXPECT_EQ(list[2].values, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(platform::query_subkey_strings(RegKey::null, {}, 32, &list), RegStatus::invalid_handle);
}
