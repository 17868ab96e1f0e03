#include "platform/store/registry_pending.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace platform::registry_detail {

std::pair<PendingValues::ValueMap*, PendingValues::ValueMap::iterator> PendingValues::find(
    PendingMap& keys, std::int64_t id, std::string_view name) {
  const auto values = keys.find(id);
  if (values == keys.end()) return {nullptr, {}};
  const auto it = values->second.find(name);
  if (it == values->second.end()) return {nullptr, {}};
  return {&values->second, it};
}

void PendingValues::set(std::int64_t id, std::string_view name, RegType type, std::uint32_t dword,
                        std::string_view text) {
  std::shared_lock<WriterFirstLock> cut(cut_mutex_);
  Shard& s = shard(id, name);
  MutexLock lock(s.mutex);
  ValueMap& values = s.keys[id];
  auto it = values.find(name);
  if (it == values.end()) it = values.emplace(std::string(name), PendingValue{}).first;
  PendingValue& value = it->second;
  value.seq = ++s.next_seq;
  value.type = type;
  value.dword = dword;
  value.text.assign(text);
}

bool PendingValues::get(std::int64_t id, std::string_view name, PendingValue* out) {
  Shard& s = shard(id, name);
  MutexLock lock(s.mutex);
  const auto [values, it] = find(s.keys, id, name);
  if (values == nullptr) return false;
  *out = it->second;
  return true;
}

bool PendingValues::contains(std::int64_t id, std::string_view name) {
  Shard& s = shard(id, name);
  MutexLock lock(s.mutex);
  return find(s.keys, id, name).first != nullptr;
}

bool PendingValues::erase(std::int64_t id, std::string_view name) {
  Shard& s = shard(id, name);
  MutexLock lock(s.mutex);
  const auto [values, it] = find(s.keys, id, name);
  if (values == nullptr) return false;
  values->erase(it);
  return true;
}

void PendingValues::drop_key(std::int64_t id) {
  for (Shard& s : shards_) {
    MutexLock lock(s.mutex);
    s.keys.erase(id);
  }
}

std::size_t PendingValues::count() {
  std::size_t n = 0;
  for (Shard& s : shards_) {
    MutexLock lock(s.mutex);
    for (const auto& entry : s.keys) n += entry.second.size();
  }
  return n;
}

std::vector<PendingValues::PendingMap> PendingValues::copy_all() {
  std::unique_lock<WriterFirstLock> cut(cut_mutex_);
  std::vector<PendingMap> batches;
  for (Shard& s : shards_) {
    MutexLock lock(s.mutex);
    if (s.keys.empty()) continue;
    batches.push_back(s.keys);
  }
  return batches;
}

void PendingValues::drop_committed(const std::vector<PendingMap>& batches,
                                   const std::vector<std::int64_t>& skipped) {
  for (const PendingMap& batch : batches) {
    for (const auto& [id, values] : batch) {
      if (std::find(skipped.begin(), skipped.end(), id) != skipped.end()) continue;
      for (const auto& [name, value] : values) {
        Shard& s = shard(id, name);
        MutexLock lock(s.mutex);
        const auto [pending, it] = find(s.keys, id, name);
        if (pending == nullptr || it->second.seq != value.seq) continue;
        pending->erase(it);
        if (pending->empty()) s.keys.erase(id);
      }
    }
  }
}

}  // namespace platform::registry_detail
