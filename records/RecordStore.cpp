#include "records/RecordStore.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/store/registry.h"
#include "records/RegistryKey.h"

void PrepareStore() {
  CRegistryKey key;
  // A store used before has all three; their parent is there when its two subkeys are.
  if (key.OpenKey(HKEY_CURRENT_USER, kDirKey) && key.OpenKey(HKEY_CURRENT_USER, kDownLoadKey)) {
    return;
  }
  key.CloseKey();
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

namespace {

// FindRecord within `records`, the "DownLoad" key (holding no key when it could not be opened).
BOOL FindRecordIn(CRegistryKey& records, const std::string& url, const std::string& dest,
                  std::string& keyName) {
  keyName.clear();
  // Values longer than a read of the store returns never match.
  if (url.size() + 1 > CRegistryKey::kMaxStringBytes ||
      dest.size() + 1 > CRegistryKey::kMaxStringBytes) {
    return FALSE;
  }
  // Only the records of this destination are read, not every record: a store may hold
  // thousands. The first in enumeration order whose URL matches too decides. The values asked
  // are those a download asks when it looks for the other records of its destination, so both
  // lookups are one query of the store.
  std::vector<platform::SubkeyStrings> matches;
  if (records.m_hKey == platform::RegKey::null ||
      platform::query_matching_subkeys(records.m_hKey, {{kValueFileName, dest}},
                                       {kValuePercent, kValueUrl}, CRegistryKey::kMaxStringBytes,
                                       CRegistryKey::kMaxSubkeyNameBytes,
                                       &matches) != platform::RegStatus::ok) {
    return FALSE;
  }
  for (const platform::SubkeyStrings& record : matches) {
    if (!record.values[1] || *record.values[1] != url) continue;
    keyName = record.name;
    return record.values[0] && !IsFinishedPercent(*record.values[0]) ? TRUE : FALSE;
  }
  return FALSE;
}

// NextRecordNumber within `records`, as FindRecordIn takes it.
std::int32_t NextRecordNumberIn(CRegistryKey& records) {
  // Every subkey counts, also those past a name that ends an enumeration: handing out the
  // number of a record in use would make two downloads share one record.
  std::int32_t n = 0;
  if (records.m_hKey != platform::RegKey::null &&
      platform::first_unused_subkey_number(records.m_hKey, kRecordKeyPrefix, &n) ==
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

}  // namespace

BOOL FindRecord(const std::string& url, const std::string& dest, std::string& keyName) {
  CRegistryKey records;
  records.OpenKey(HKEY_CURRENT_USER, kDownLoadKey);
  return FindRecordIn(records, url, dest, keyName);
}

BOOL FindRecord(const std::string& url, const std::string& dest, std::string& keyName,
                std::int32_t* nextNumber) {
  CRegistryKey records;
  records.OpenKey(HKEY_CURRENT_USER, kDownLoadKey);
  const BOOL found = FindRecordIn(records, url, dest, keyName);
  *nextNumber = found != FALSE ? -1 : NextRecordNumberIn(records);
  return found;
}

std::int32_t NextRecordNumber() {
  CRegistryKey records;
  records.OpenKey(HKEY_CURRENT_USER, kDownLoadKey);
  return NextRecordNumberIn(records);
}

std::int32_t NextRecordNumberAfter(std::int32_t after) {
  for (std::int32_t n = after; n < INT32_MAX;) {
    ++n;
    CRegistryKey existing;
    if (!existing.OpenKey(HKEY_CURRENT_USER, RecordPath(n))) return n;
  }
  return -1;
}

void CreateRecord(const std::string& path, std::int32_t n, CRegistryKey* record) {
  CRegistryKey made;
  CRegistryKey& key = record != nullptr ? *record : made;
  key.CreateKey(HKEY_CURRENT_USER, path);
  CRegistryKey dir;
  if (dir.OpenKey(HKEY_CURRENT_USER, kDirKey)) {
    dir.SetDwordValue(kValueNumber, static_cast<std::uint32_t>(n));
  }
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
