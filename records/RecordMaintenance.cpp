#include "records/RecordMaintenance.h"

#include <functional>
#include <optional>

#include "platform/os/file.h"
#include "records/RecordLayout.h"
#include "records/RegistryKey.h"

namespace {

using platform::RegKey;
using platform::RegStatus;

struct RecordSummary {
  std::string keyName;
  std::optional<std::string> fileName;
  std::optional<std::string> url;
  bool fetchedAny = false;  // holds a "BreakLength<k>" value
};

std::optional<std::string> StringValue(RegKey key, const char* name) {
  std::string text;
  if (platform::query_string_value(key, name, CRegistryKey::kMaxStringBytes, &text) !=
      RegStatus::ok) {
    return std::nullopt;
  }
  return text;
}

RegStatus Summarize(RegKey records, const std::string& keyName, RecordSummary* out) {
  RegKey key = RegKey::null;
  RegStatus status = platform::open_key(records, keyName, &key);
  if (status != RegStatus::ok) return status;
  out->keyName = keyName;
  out->fileName = StringValue(key, kValueFileName);
  out->url = StringValue(key, kValueUrl);
  std::string name;
  platform::RegType type{};
  std::uint32_t index = 0;
  while ((status = platform::enum_value(key, index++, &name, &type)) == RegStatus::ok) {
    if (name.rfind(kValueBreakLengthPrefix, 0) == 0) out->fetchedAny = true;
  }
  platform::close_key(key);
  return status == RegStatus::no_more_items ? RegStatus::ok : status;
}

// Deletes, under the store lock, every record for which `pick` gives a reason.
RegStatus RemoveRecords(
    const std::function<std::optional<RecordRemoval>(const RecordSummary&)>& pick,
    std::vector<RemovedRecord>* removed) {
  removed->clear();
  platform::StoreLock lock;
  RegKey records = RegKey::null;
  RegStatus status = platform::open_key(RegKey::current_user, kDownLoadKey, &records);
  if (status == RegStatus::not_found) return RegStatus::ok;  // no record was ever made
  if (status != RegStatus::ok) return status;

  std::vector<std::string> names;
  std::string name;
  for (std::uint32_t index = 0;
       (status = platform::enum_key(records, index, CRegistryKey::kMaxStringBytes, &name)) ==
       RegStatus::ok;
       ++index) {
    names.push_back(name);
  }
  if (status == RegStatus::no_more_items) status = RegStatus::ok;

  for (const std::string& keyName : names) {
    if (status != RegStatus::ok) break;
    RecordSummary summary;
    RegStatus read = Summarize(records, keyName, &summary);
    if (read == RegStatus::not_found || read == RegStatus::key_deleted) continue;  // gone meanwhile
    if (read != RegStatus::ok) {
      status = read;
      break;
    }
    const std::optional<RecordRemoval> why = pick(summary);
    if (!why) continue;
    RegStatus deleted = platform::delete_key(records, keyName);
    if (deleted == RegStatus::not_found) continue;
    if (deleted != RegStatus::ok) {
      status = deleted;
      break;
    }
    removed->push_back({keyName, summary.fileName.value_or(""), summary.url.value_or(""), *why});
  }
  platform::close_key(records);
  return status;
}

}  // namespace

const char* RecordRemovalText(RecordRemoval why) {
  switch (why) {
    case RecordRemoval::forgotten: return "forgotten";
    case RecordRemoval::destination_missing: return "destination missing";
    case RecordRemoval::nothing_fetched: return "nothing fetched";
  }
  return "removed";
}

RegStatus ForgetRecords(const std::string& dest, std::vector<RemovedRecord>* removed) {
  return RemoveRecords(
      [&dest](const RecordSummary& record) -> std::optional<RecordRemoval> {
        if (record.fileName && *record.fileName == dest) return RecordRemoval::forgotten;
        return std::nullopt;
      },
      removed);
}

RegStatus PruneRecords(std::vector<RemovedRecord>* removed) {
  return RemoveRecords(
      [](const RecordSummary& record) -> std::optional<RecordRemoval> {
        if (!record.fileName || record.fileName->empty() ||
            !platform::system_file_system()->exists(*record.fileName)) {
          return RecordRemoval::destination_missing;
        }
        if (!record.fetchedAny) return RecordRemoval::nothing_fetched;
        return std::nullopt;
      },
      removed);
}
