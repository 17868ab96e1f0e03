#include "support/download_fixture.h"

#include "control/ErrorTable.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/clock.h"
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

std::string record_value(const std::string& path, const std::string& name) {
  CRegistryKey key;
  std::string value = "<missing>";
  if (key.OpenKey(HKEY_CURRENT_USER, path)) key.QueryStringValue(name, value);
  return value;
}

bool record_exists(const std::string& path) {
  CRegistryKey key;
  return key.OpenKey(HKEY_CURRENT_USER, path) != FALSE;
}

}  // namespace support
