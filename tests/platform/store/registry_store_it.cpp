// The store under conditions a user meets: many first runs at once on a fresh store, a store
// another user owns (read-only for us), and the log left short at exit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/registry.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"
#include "support/registry_sqlite.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace {

using platform::RegKey;
using platform::RegStatus;

constexpr std::size_t kGo = 0;
constexpr std::size_t kReady = 1;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Waits for the signal, then makes its own key with a value and saves it.
int first_run_main() {
  support::SharedCounters counters(env_or_empty("QUENLO_TEST_COUNTERS"));
  if (!counters.valid()) return 2;
  counters[kReady].fetch_add(1);
  if (!support::wait_until([&] { return counters[kGo].load() == 1; })) return 3;
  RegKey key = RegKey::null;
  const std::string slot = env_or_empty("QUENLO_TEST_SLOT");
  if (platform::create_key(RegKey::current_user, "First\\P" + slot, &key) != RegStatus::ok) {
    return 4;
  }
  if (platform::set_string_value(key, "Slot", slot) != RegStatus::ok) return 5;
  if (platform::flush_registry() != RegStatus::ok) return 6;
  platform::close_key(key);
  return 0;
}
const support::ChildRole kFirstRun("registry-first-run", first_run_main);

TEST(RegistryStoreProcesses, TwentyFirstRunsAtOnceOnAFreshStoreAllSucceed) {
  constexpr int kProcesses = 20;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    support::ScopedRegistry registry;
    support::TempDir scratch;
    const std::string counters_file = scratch.file("counters");
    support::SharedCounters counters(counters_file);
    ASSERT_TRUE(counters.valid());
    std::vector<std::unique_ptr<support::ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(std::make_unique<support::ChildProcess>());
      ASSERT_TRUE(children.back()->start_role(
          "registry-first-run",
          {registry.environment_entry(), "QUENLO_TEST_COUNTERS=" + counters_file,
           "QUENLO_TEST_SLOT=" + std::to_string(i)}));
    }
    ASSERT_TRUE(support::wait_until([&] { return counters[kReady].load() == kProcesses; }));
    counters[kGo].store(1);
    for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(children[i]->wait(), 0) << "process " << i;
    EXPECT_EQ(support::sqlite_command(registry.database_path(),
                                      "SELECT count(*) FROM reg_entries WHERE name = 'Slot'"),
              std::to_string(kProcesses));
  }
}

// Run as another user, on a store this user may read but not write: reads work, writes fail at
// once, and the condition names the store and why. Each failed check has its own status.
int read_only_user_main() {
  RegKey key = RegKey::null;
  if (platform::open_key(RegKey::current_user, "Rec", &key) != RegStatus::ok) return 10;
  std::string percent;
  if (platform::query_string_value(key, "Percent", 64, &percent) != RegStatus::ok) return 11;
  if (percent != "40%") return 12;
  if (platform::set_string_value(key, "Percent", "50%") != RegStatus::failed) return 13;
  RegKey made = RegKey::null;
  if (platform::create_key(RegKey::current_user, "New", &made) != RegStatus::failed) return 14;
  const platform::RegistryCondition condition = platform::registry_condition();
  if (!condition.readable || condition.writable) return 15;
  const std::string message = condition.message();
  if (message.find(platform::registry_database_path()) == std::string::npos) return 16;
  if (message.find("read-only") == std::string::npos) return 17;
  std::printf("%s\n", message.c_str());
  platform::close_key(key);
  return 0;
}
const support::ChildRole kReadOnlyUser("registry-read-only-user", read_only_user_main);

std::string self_executable() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// A store owned by root, opened by the user nobody: in a directory nobody may write to (so
// SQLite cannot make its log files), and in one it may.
TEST(RegistryStoreProcesses, AStoreThisUserCannotWriteIsStillRead) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  REQUIRE_TOOL("setpriv");
  struct Case {
    const char* name;
    bool directory_writable;
  } cases[] = {{"read-only directory", false}, {"read-only file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedRegistry registry;
    RegKey key = RegKey::null;
    ASSERT_EQ(platform::create_key(RegKey::current_user, "Rec", &key), RegStatus::ok);
    ASSERT_EQ(platform::set_string_value(key, "Percent", "40%"), RegStatus::ok);
    platform::close_key(key);
    registry.reopen();
    const std::string dir = registry.data_home() + "/quenlo";
    ASSERT_EQ(::chmod(registry.data_home().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // Readable by all, as on a read-only mount; the log files kept at close go with it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string file = registry.database_path() + suffix;
      if (suffix[0] == '\0' || ::access(file.c_str(), F_OK) == 0) {
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
      }
    }
    if (c.directory_writable) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    const std::string before = support::read_file(registry.database_path());

    support::ChildProcess child;
    ASSERT_TRUE(
        child.start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                     self_executable()},
                    {registry.environment_entry(), "QUENLO_CHILD_ROLE=registry-read-only-user"}));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(support::read_file(registry.database_path()), before);
  }
}

}  // namespace
