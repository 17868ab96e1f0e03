#include "support/download_fixture.h"

#include "control/ErrorTable.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/clock.h"
#include "records/RecordLayout.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"

namespace support {

void DownloadTest::SetUp() {
  platform::set_clock_speedup(10);
  g_nErrorCode = ERR_SUCCESS;
  ASSERT_TRUE(server.ok());
}

void DownloadTest::TearDown() {
  server.release();
  g_pJob.reset();
  platform::set_clock_speedup(1);
}

std::string DownloadTest::path_of_job() const {
  return g_pJob ? g_pJob->m_task.m_strRegKey : std::string();
}

bool write_record(int n, const std::string& url, const std::string& dest,
                  const std::string& percent, bool halfway) {
  PrepareStore();
  const std::string path = std::string(kRecordPathPrefix) + "Down" + std::to_string(n);
  CreateRecord(path, n);
  CRegistryKey key;
  if (!key.OpenKey(HKEY_CURRENT_USER, path)) return false;
  key.SetStringValue("FileName", dest);
  key.SetStringValue("URL", url);
  key.SetStringValue("Percent", percent);
  for (int i = 0; halfway && i < SEGMENT_COUNT; ++i) {
    key.SetStringValue("BreakLength" + std::to_string(i), std::to_string(i * 200 + 100));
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
  std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
  PlanSegments(static_cast<std::int64_t>(data.size()), from, to);
  std::string problems;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const std::string value = record_value(path, BreakLengthName(i));
    if (value == "<missing>") continue;
    const auto start = static_cast<std::size_t>(from[i]);
    const auto position = static_cast<std::size_t>(std::stol(value));
    if (position == start) continue;  // claims nothing
    if (position < start || position > data.size() || position > file.size() ||
        file.compare(start, position - start, data, start, position - start) != 0) {
      problems += "segment " + std::to_string(i) + " claims bytes " + std::to_string(start) +
                  " to " + value + " that are not the file's\n";
    }
  }
  return problems;
}

bool record_exists(const std::string& path) {
  CRegistryKey key;
  return key.OpenKey(HKEY_CURRENT_USER, path) != FALSE;
}

}  // namespace support
