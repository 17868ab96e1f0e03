#include "records/RecordStore.h"

#include <unordered_set>
#include <vector>

#include "platform/registry.h"
#include "records/RegistryKey.h"

namespace {

// The subkeys of "DownLoad" with the string values named, in the store's order, up to the first
// whose name EnumSubkey could not return (a name too long ends the enumeration). Empty when the
// key cannot be opened or read.
std::vector<platform::SubkeyStrings> Records(const std::vector<std::string>& value_names) {
  std::vector<platform::SubkeyStrings> records;
  CRegistryKey key;
  if (!key.OpenKey(HKEY_CURRENT_USER, kDownLoadKey) ||
      platform::query_subkey_strings(key.m_hKey, value_names, CRegistryKey::kMaxStringBytes,
                                     &records) != platform::RegStatus::ok) {
    return {};
  }
  return records;
}

// How many of `records` an enumeration with EnumSubkey lists.
std::size_t Listed(const std::vector<platform::SubkeyStrings>& records) {
  std::size_t n = 0;
  while (n < records.size() && records[n].name.size() < CRegistryKey::kMaxSubkeyNameBytes) ++n;
  return n;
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

namespace {

// The record among `records` (as Records gives them) of url and dest, as FindRecord says.
BOOL FindAmong(const std::vector<platform::SubkeyStrings>& records, const std::string& url,
               const std::string& dest, std::string& keyName) {
  keyName.clear();
  const std::size_t listed = Listed(records);
  for (std::size_t i = 0; i < listed; ++i) {
    const platform::SubkeyStrings& record = records[i];
    if (!record.values[0] || !record.values[1] || *record.values[0] != dest ||
        *record.values[1] != url) {
      continue;
    }
    keyName = record.name;
    return record.values[2] && !IsFinishedPercent(*record.values[2]) ? TRUE : FALSE;
  }
  return FALSE;
}

// The smallest record number whose key is neither among `records` nor in the store.
std::int32_t NumberAmong(const std::vector<platform::SubkeyStrings>& records) {
  // Every subkey counts, also those past a name that ends an enumeration: handing out the
  // number of a record in use would make two downloads share one record.
  std::unordered_set<std::string> names;
  for (const platform::SubkeyStrings& record : records) names.insert(record.name);
  for (std::int32_t n = 0; n >= 0; ++n) {
    std::string name = RecordKeyName(n);
    if (names.count(name) != 0) continue;
    // Not listed (the store could not be read, or the record was made meanwhile): look.
    CRegistryKey existing;
    if (existing.OpenKey(HKEY_CURRENT_USER, RecordPath(name))) continue;
    return n;
  }
  return 0;  // not reached: the store cannot hold 2^31 records
}

}  // namespace

BOOL FindRecord(const std::string& url, const std::string& dest, std::string& keyName) {
  // One read of every record, not one per record: a store may hold thousands.
  return FindAmong(Records({kValueFileName, kValueUrl, kValuePercent}), url, dest, keyName);
}

BOOL FindRecord(const std::string& url, const std::string& dest, std::string& keyName,
                std::int32_t* nextNumber) {
  const std::vector<platform::SubkeyStrings> records =
      Records({kValueFileName, kValueUrl, kValuePercent});
  const BOOL found = FindAmong(records, url, dest, keyName);
  *nextNumber = found != FALSE ? -1 : NumberAmong(records);
  return found;
}

std::int32_t NextRecordNumber() { return NumberAmong(Records({})); }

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
