// Internal to the registry: the handles of open keys, and the node that the handles of one key
// share, which learns when the key is deleted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/os/mutex.h"
#include "platform/store/registry.h"

namespace platform::registry_detail {

// reg_key.id of the roots.
inline constexpr std::int64_t kCurrentUserId = 1;
inline constexpr std::int64_t kClassesRootId = 2;

inline bool is_root(RegKey key) {
  return key == RegKey::current_user || key == RegKey::classes_root;
}

// One key that has handles open on it (or a root). Shared by every handle of the key.
struct KeyNode {
  explicit KeyNode(std::int64_t key_id) : id(key_id) {}
  const std::int64_t id;             // reg_key.id
  std::atomic<bool> deleted{false};  // set once the key is known to be gone
};

// The open handles of one store and their keys' nodes. Every member may be called from any
// thread. Handle values are unique within the process, across stores too.
class KeyHandles {
 public:
  KeyHandles();
  KeyHandles(const KeyHandles&) = delete;
  KeyHandles& operator=(const KeyHandles&) = delete;

  // A new handle on the key `id`.
  RegKey new_handle(std::int64_t id) EXCLUDES(nodes_mutex_);
  // Forgets a handle; a root or an unknown handle does nothing.
  void close(RegKey key) EXCLUDES(nodes_mutex_);
  // The node of a live handle or root; null with *status set otherwise. A deleted key gives
  // key_deleted.
  std::shared_ptr<KeyNode> resolve(RegKey key, RegStatus* status);
  // Same for the hot write path, without touching the node's reference count.
  RegStatus resolve_id(RegKey key, std::int64_t* id);
  // Marks the node of key `id`, when it has handles, deleted: every handle learns of it.
  void mark_deleted(std::int64_t id) EXCLUDES(nodes_mutex_);

 private:
  static constexpr std::size_t kShards = 16;

  struct HandleEntry {
    std::shared_ptr<KeyNode> node;
  };
  struct alignas(64) HandleShard {
    Mutex mutex;
    std::unordered_map<std::uint64_t, HandleEntry> map GUARDED_BY(mutex);
  };
  // A key's node and how many handles are open on it.
  struct NodeSlot {
    std::shared_ptr<KeyNode> node;
    int open_handles = 0;
  };

  HandleShard& shard(RegKey key) { return shards_[static_cast<std::uint64_t>(key) % kShards]; }

  const std::shared_ptr<KeyNode> roots_[2];  // current_user, classes_root
  HandleShard shards_[kShards];
  // Taken after the store's database lock when both are held, never with a shard's.
  Mutex nodes_mutex_;
  std::unordered_map<std::int64_t, NodeSlot> nodes_ GUARDED_BY(nodes_mutex_);
};

}  // namespace platform::registry_detail
