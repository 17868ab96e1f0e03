// The order in which the store commits value writes: a write made after another is never in the
// database without it, whatever the flushes in between. The download engine relies on it when
// it moves a range from one record slot to another: the new slot first, then the old one's end.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/registry.h"
#include "support/registry_fixture.h"

namespace {

using platform::RegKey;
using platform::RegStatus;

constexpr int kValues = 64;  // spread over the store's write shards

// The committed numbers of values "v0".."v63" of HKEY_CURRENT_USER\Order, read through a
// connection of our own; -1 for a value not yet committed.
std::vector<long> committed(sqlite3* db) {
  std::vector<long> out(kValues, -1);
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT name, data FROM reg_entries WHERE path = 'HKEY_CURRENT_USER\\Order' AND name LIKE "
      "'v%'";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const long value = std::stol(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    out[static_cast<std::size_t>(std::stoi(name.substr(1)))] = value;
  }
  sqlite3_finalize(stmt);
  return out;
}

TEST(RegistryCommitOrder, ALaterWriteIsNeverCommittedWithoutAnEarlierOne) {
  support::ScopedRegistry registry;
  RegKey key = RegKey::null;
  ASSERT_EQ(platform::create_key(RegKey::current_user, "Order", &key), RegStatus::ok);
  ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(registry.database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(db, 1000);

  // Round n writes n into v0, v1, ... v63 in that order, so in every state the store may leave
  // behind, each value is at most the one written before it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (long n = 1; !done.load(); ++n) {
      for (int i = 0; i < kValues; ++i) {
        platform::set_string_value(key, "v" + std::to_string(i), std::to_string(n));
      }
    }
  });
  int disorders = 0;
  std::string example;
  for (int flush = 0; flush < 2000 && disorders == 0; ++flush) {
    ASSERT_EQ(platform::flush_registry(), RegStatus::ok);
    const std::vector<long> values = committed(db);
    for (int i = 1; i < kValues; ++i) {
      if (values[static_cast<std::size_t>(i)] > values[static_cast<std::size_t>(i - 1)]) {
        ++disorders;
        example = "v" + std::to_string(i) + " = " + std::to_string(values[i]) + " but v" +
                  std::to_string(i - 1) + " = " + std::to_string(values[i - 1]);
        break;
      }
    }
  }
  done = true;
  writer.join();
  sqlite3_close(db);
  platform::close_key(key);
  EXPECT_EQ(disorders, 0) << example;
}

}  // namespace
