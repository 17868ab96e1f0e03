#include "records/RecordStore.h"

#include <unordered_set>
#include <vector>

#include "platform/registry.h"
#include "records/RegistryKey.h"

namespace {

// The names of the subkeys of `path`, in the store's order, up to the first that cannot be read
// (a name too long for EnumSubkey ends the list). Empty when the key cannot be opened.
std::vector<std::string> SubkeyNames(const std::string& path) {
  std::vector<std::string> names;
  CRegistryKey key;
  if (!key.OpenKey(HKEY_CURRENT_USER, path)) return names;
  std::string name;
  for (std::uint32_t index = 0; key.EnumSubkey(index, name); ++index) names.push_back(name);
  key.CloseKey();
  return names;
}

}  // namespace

void PrepareStore() {
  CRegistryKey key;
  bool created = false;
  if (!key.OpenKey(HKEY_CURRENT_USER, kStoreKey)) key.CreateKey(HKEY_CURRENT_USER, kStoreKey);
  key.CloseKey();

  if (!key.OpenKey(HKEY_CURRENT_USER, kDirKey)) {
    if (key.CreateKey(HKEY_CURRENT_USER, kDirKey)) {
      key.SetStringValue(kValueDownLoadDir, kDefaultDownLoadDir);
      created = true;
    }
  }
  key.CloseKey();

  if (!key.OpenKey(HKEY_CURRENT_USER, kDownLoadKey)) {
    key.CreateKey(HKEY_CURRENT_USER, kDownLoadKey);
    key.CloseKey();
    if (key.OpenKey(HKEY_CURRENT_USER, kDirKey)) {
      key.SetDwordValue(kValueNumber, 0);
      key.SetDwordValue(kValueRename, 0);
      created = true;
    }
  }
  key.CloseKey();
  // The first values are written only when their key is made: they must not be lost to a
  // crash in the next moment, or they would never come back.
  if (created) platform::flush_registry();
}

BOOL FindRecord(const std::string& url, const std::string& dest, std::string& keyName) {
  keyName.clear();
  BOOL unfinished = FALSE;
  for (const std::string& name : SubkeyNames(kDownLoadKey)) {
    CRegistryKey key;
    if (!key.OpenKey(HKEY_CURRENT_USER, RecordPath(name))) continue;
    std::string file_name;
    std::string record_url;
    if (!key.QueryStringValue(kValueFileName, file_name) ||
        !key.QueryStringValue(kValueUrl, record_url) || file_name != dest || record_url != url) {
      continue;
    }
    keyName = name;
    std::string percent;
    unfinished =
        key.QueryStringValue(kValuePercent, percent) && !IsFinishedPercent(percent) ? TRUE : FALSE;
    break;
  }
  return unfinished;
}

std::int32_t NextRecordNumber() {
  std::vector<std::string> listed = SubkeyNames(kDownLoadKey);
  std::unordered_set<std::string> names(listed.begin(), listed.end());
  for (std::int32_t n = 0; n >= 0; ++n) {
    std::string name = RecordKeyName(n);
    if (names.count(name) != 0) continue;
    // A record beyond a name that ended the enumeration is not listed but still in use: handing
    // out its number would make two downloads share one record.
    CRegistryKey existing;
    if (existing.OpenKey(HKEY_CURRENT_USER, RecordPath(name))) continue;
    return n;
  }
  return 0;  // not reached: the store cannot hold 2^31 records
}

void CreateRecord(const std::string& path, std::int32_t n) {
  CRegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, path);
  key.CloseKey();
  if (key.OpenKey(HKEY_CURRENT_USER, kDirKey)) {
    key.SetDwordValue(kValueNumber, static_cast<std::uint32_t>(n));
  }
  key.CloseKey();
}

std::string RecordNotKeptNotice(const std::string& path) {
  platform::RegistryCondition condition = platform::registry_condition();
  if (condition.readable && condition.writable) {
    CRegistryKey key;
    if (!key.OpenKey(HKEY_CURRENT_USER, path)) {
      return "this download cannot be resumed: its record could not be made in the store " +
             condition.path;
    }
    // A full disk shows only when something is written.
    std::string percent;
    if (key.QueryStringValue(kValuePercent, percent)) {
      key.SetStringValue(kValuePercent, percent);
      platform::flush_registry();
      condition = platform::registry_condition();
    }
  }
  if (condition.readable && condition.writable) return {};
  return "this download cannot be resumed: " + condition.message();
}
