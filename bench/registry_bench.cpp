// Value writes into one download record, as the segment workers make them after every block:
// each thread holds its own CRegistryKey on the same record key and stores its "BreakLength" k
// and "ToLength" k. Reported as writes per second over all threads.
//
// The store's work of one start of a download that finds no record, in a store holding a
// thousand records of failed downloads: the store opened afresh (as by a new process), the
// record looked up by destination and URL, the next record number found.
//
// The store lives in a temporary XDG_DATA_HOME, removed afterwards.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/store/registry.h"
#include "platform/testing/faults.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"

namespace {

constexpr const char kRecord[] = "Software\\Kovo\\DownLoad\\Down0";

class BenchStore {
 public:
  BenchStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    platform::testing::close_registry();
    PrepareStore();
    CreateRecord(kRecord, 0);
  }
  ~BenchStore() {
    platform::testing::close_registry();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

BenchStore& store() {
  static BenchStore instance;
  return instance;
}

// One worker's writes: two values per block, the offsets formatted as the worker does.
void BM_RecordWritesPerBlock(benchmark::State& state) {
  store();
  const int k = state.thread_index();
  char name_break[32];
  char name_to[32];
  std::snprintf(name_break, sizeof name_break, "BreakLength%d", k);
  std::snprintf(name_to, sizeof name_to, "ToLength%d", k);
  const std::string break_name = name_break;
  const std::string to_name = name_to;
  const std::string to_text = std::to_string(k * 20000000L + 19999999L);
  CRegistryKey key;
  if (!key.OpenKey(HKEY_CURRENT_USER, kRecord)) {
    state.SkipWithError("cannot open the record");
    return;
  }
  long offset = k * 20000000L;
  char text[32];
  for (auto _ : state) {
    offset += 65536;
    std::snprintf(text, sizeof text, "%ld", offset);
    benchmark::DoNotOptimize(key.SetStringValue(break_name, text));
    benchmark::DoNotOptimize(key.SetStringValue(to_name, to_text));
  }
  state.SetItemsProcessed(state.iterations() * 2);
  key.CloseKey();
}
BENCHMARK(BM_RecordWritesPerBlock)->Threads(1)->Threads(5)->UseRealTime();

// A store of a thousand unfinished records, in its own XDG_DATA_HOME.
class HistoryStore {
 public:
  HistoryStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    use();
    PrepareStore();
    for (int n = 0; n < 1000; ++n) {
      const std::string path = RecordPath(n);
      CreateRecord(path, n);
      CRegistryKey record;
      if (!record.OpenKey(HKEY_CURRENT_USER, path)) continue;
      record.SetStringValue(kValueFileName, "/tmp/failed-" + std::to_string(n));
      record.SetStringValue(kValueUrl, "http://127.0.0.1/missing-" + std::to_string(n));
      record.SetStringValue(kValuePercent, "0%");
      record.CloseKey();
    }
    platform::flush_registry();
  }
  ~HistoryStore() {
    platform::testing::close_registry();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Makes this the store the next registry call opens.
  void use() {
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    platform::testing::close_registry();
  }

 private:
  std::string dir_;
};

void BM_StartLookupsInAStoreOfAThousandRecords(benchmark::State& state) {
  static HistoryStore history;
  history.use();
  std::string key_name;
  std::int32_t next = -1;
  for (auto _ : state) {
    platform::testing::close_registry();
    benchmark::DoNotOptimize(
        FindRecord("http://127.0.0.1/tiny.bin", "/tmp/tiny.bin", key_name, &next));
  }
  if (next != 1000) state.SkipWithError("the next record number is not 1000");
  platform::testing::close_registry();
}
BENCHMARK(BM_StartLookupsInAStoreOfAThousandRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
