// Internal to the registry: the value writes not yet in the database. A write is stored here in
// memory and served to readers until a flush commits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/store/registry.h"
#include "platform/store/registry_lock.h"

namespace platform::registry_detail {

// A value write not yet in the database.
struct PendingValue {
  RegType type = RegType::string;
  std::uint32_t dword = 0;
  std::string text;
  std::uint64_t seq = 0;  // which write made it: a later write of the value has another one
};

// The pending writes of every key, spread over shards so that writers of different values seldom
// meet. Every member may be called from any thread.
class PendingValues {
 public:
  using ValueMap = std::map<std::string, PendingValue, std::less<>>;
  using PendingMap = std::unordered_map<std::int64_t, ValueMap>;  // by key id

  PendingValues() = default;
  PendingValues(const PendingValues&) = delete;
  PendingValues& operator=(const PendingValues&) = delete;

  // Stores a write of the value `name` of key `id`, in place of one pending.
  void set(std::int64_t id, std::string_view name, RegType type, std::uint32_t dword,
           std::string_view text);
  // The pending write of `name` of key `id` in *out; false (and *out unchanged) when none is.
  bool get(std::int64_t id, std::string_view name, PendingValue* out);
  bool contains(std::int64_t id, std::string_view name);
  // Drops the pending write of `name` of key `id`: true when there was one.
  bool erase(std::int64_t id, std::string_view name);
  // Drops every pending write of key `id`.
  void drop_key(std::int64_t id);
  // How many writes are pending.
  std::size_t count();

  // Copies every pending write as of one instant, leaving them pending: no write is under way
  // while they are copied, so of two writes made one after the other, never the later without
  // the earlier. One map for each shard that holds any.
  std::vector<PendingMap> copy_all();
  // After the copies in `batches` were committed, but those of the keys in `skipped`: drops each
  // committed write that was not made again since.
  void drop_committed(const std::vector<PendingMap>& batches,
                      const std::vector<std::int64_t>& skipped);

 private:
  static constexpr std::size_t kShards = 64;

  struct alignas(64) Shard {
    Mutex mutex;
    PendingMap keys GUARDED_BY(mutex);
    // The PendingValue::seq of the shard's last write: a value lives in one shard, so its
    // writes are told apart by the count of their shard.
    std::uint64_t next_seq GUARDED_BY(mutex) = 0;
  };

  // The pending write of `name` for key `id` in `keys`: the key's map and the write's place in
  // it, or a null map when there is none.
  static std::pair<ValueMap*, ValueMap::iterator> find(PendingMap& keys, std::int64_t id,
                                                       std::string_view name);

  Shard& shard(std::int64_t key_id, std::string_view name) {
    std::size_t h = std::hash<std::string_view>{}(name) ^
                    (static_cast<std::size_t>(key_id) * 0x9E3779B97F4A7C15ull);
    return shards_[h % kShards];
  }

  // Orders writes against copies: a write holds it shared while it stores its value in its
  // shard, copy_all holds it alone while it takes the shards' values, so that a copy never
  // takes a write without every write made before it.
  WriterFirstLock cut_mutex_;
  Shard shards_[kShards];
};

}  // namespace platform::registry_detail
