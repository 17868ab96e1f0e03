#include "records/RecordStore.h"

#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "records/RegistryKey.h"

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

// A record is looked up by its destination first: the value the store indexes.
static_assert(std::string_view(kValueFileName) == platform::kIndexedValueName);

BOOL FindRecord(const std::string& url, const std::string& dest, std::string& keyName) {
  keyName.clear();
  // Values longer than a read of the store returns never match.
  if (url.size() + 1 > CRegistryKey::kMaxStringBytes ||
      dest.size() + 1 > CRegistryKey::kMaxStringBytes) {
    return FALSE;
  }
  // Only the records of this destination and URL are read, not every record: a store may hold
  // thousands. The first in enumeration order decides.
  CRegistryKey key;
  std::vector<platform::SubkeyStrings> matches;
  if (!key.OpenKey(HKEY_CURRENT_USER, kDownLoadKey) ||
      platform::query_matching_subkeys(key.m_hKey, {{kValueFileName, dest}, {kValueUrl, url}},
                                       {kValuePercent}, CRegistryKey::kMaxStringBytes,
                                       CRegistryKey::kMaxSubkeyNameBytes,
                                       &matches) != platform::RegStatus::ok ||
      matches.empty()) {
    return FALSE;
  }
  const platform::SubkeyStrings& record = matches.front();
  keyName = record.name;
  return record.values[0] && !IsFinishedPercent(*record.values[0]) ? TRUE : FALSE;
}

BOOL FindRecord(const std::string& url, const std::string& dest, std::string& keyName,
                std::int32_t* nextNumber) {
  const BOOL found = FindRecord(url, dest, keyName);
  *nextNumber = found != FALSE ? -1 : NextRecordNumber();
  return found;
}

std::int32_t NextRecordNumber() {
  // Every subkey counts, also those past a name that ends an enumeration: handing out the
  // number of a record in use would make two downloads share one record.
  CRegistryKey key;
  std::int32_t n = 0;
  if (key.OpenKey(HKEY_CURRENT_USER, kDownLoadKey) &&
      platform::first_unused_subkey_number(key.m_hKey, kRecordKeyPrefix, &n) ==
          platform::RegStatus::ok) {
    return n;
  }
  // The names could not be read: look at each record in turn.
  for (n = 0; n >= 0; ++n) {
    CRegistryKey existing;
    if (!existing.OpenKey(HKEY_CURRENT_USER, RecordPath(n))) return n;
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
