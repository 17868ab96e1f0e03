#include "support/download_fixture.h"

#include <algorithm>
#include <vector>

#include "control/ErrorTable.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "records/RecordLayout.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"

namespace support {

void DownloadTest::SetUp() {
  platform::testing::set_clock_speedup(10);
  g_nErrorCode = ERR_SUCCESS;
  ASSERT_TRUE(server.ok());
}

void DownloadTest::TearDown() {
  server.release();
  g_pJob.reset();
  platform::testing::set_clock_speedup(1);
}

std::string DownloadTest::path_of_job() const {
  return g_pJob ? g_pJob->m_task.m_strRegKey : std::string();
}

Reply split_probe(Reply reply) {
  // The first request of another range's connection ends the pause, whenever it comes.
  return reply.stall_until_requests(Stall::kInBody, 1, std::chrono::seconds(5), 1024).times(1);
}

bool write_record(int n, const std::string& url, const std::string& dest,
                  const std::string& percent, bool halfway) {
  PrepareStore();
  const std::string path = std::string(kRecordPathPrefix) + "Down" + std::to_string(n);
  // Nothing is returned here, so the OpenKey below is what shows whether the record could be made.
  CreateRecord(path, n);
  CRegistryKey key;
  if (!key.OpenKey(HKEY_CURRENT_USER, path)) return false;
  key.SetStringValue("FileName", dest);
  key.SetStringValue("URL", url);
  key.SetStringValue("Percent", percent);
  for (int i = 0; halfway && i < SEGMENT_COUNT; ++i) {
    key.SetStringValue("BreakLength" + std::to_string(i), std::to_string(i * 200 + 100));
    // Slot 0 gets 100 and 199, slot 3 gets 700 and 799. The last slot ends at the file's length,
    // 1000, not at its last byte.
    key.SetStringValue("ToLength" + std::to_string(i),
                       std::to_string(i == 4 ? 1000 : i * 200 + 199));
  }
  return true;
}

std::string record_value(const std::string& path, const std::string& name) {
  CRegistryKey key;
  std::string value = "<missing>";
  if (key.OpenKey(HKEY_CURRENT_USER, path)) key.QueryStringValue(name, value);
  return value;
}

std::string unfounded_claims(const std::string& path, const std::string& file,
                             const std::string& data) {
  // Every byte outside what the slots still miss, [BreakLengthN, end of slot N), is claimed.
  const auto length = static_cast<std::int64_t>(data.size());
  std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
  // The planned ranges stand in for absent values, so a slot with no values counts as missing its
  // whole range and claims nothing.
  PlanSegments(length, from, to);
  std::vector<std::pair<std::int64_t, std::int64_t>> missing;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const std::string brk = record_value(path, BreakLengthName(i));
    const std::string end = record_value(path, ToLengthName(i));
    const std::int64_t position = brk == "<missing>" ? from[i] : std::stoll(brk);
    const std::int64_t stop =
        SegmentStopOffset(i, end == "<missing>" ? to[i] : std::stoll(end), length);
    if (position < stop) missing.emplace_back(position, stop);
  }
  std::sort(missing.begin(), missing.end());
  std::string problems;
  const auto check = [&](std::int64_t a, std::int64_t b) {
    if (a >= b) return;
    const auto start = static_cast<std::size_t>(a);
    const auto count = static_cast<std::size_t>(b - a);
    // The length test must come first: compare() throws when its start lies beyond the end of the
    // string.
    if (b > static_cast<std::int64_t>(file.size()) ||
        file.compare(start, count, data, start, count) != 0) {
      problems += "the record claims bytes " + std::to_string(a) + " to " + std::to_string(b) +
                  " that are not the file's\n";
    }
  };
  std::int64_t at = 0;
  for (const auto& [a, b] : missing) {
    check(at, a);
    // Ranges may overlap or nest, so the position never moves back. With [100,200) and [300,400)
    // missing of 1000 bytes, the checks cover [0,100), [200,300) and [400,1000).
    at = std::max(at, b);
  }
  check(at, length);
  return problems;
}

bool record_exists(const std::string& path) {
  CRegistryKey key;
  return key.OpenKey(HKEY_CURRENT_USER, path) != FALSE;
}

}  // namespace support
