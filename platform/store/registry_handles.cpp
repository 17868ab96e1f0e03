#include "platform/store/registry_handles.h"

#include <utility>

namespace platform::registry_detail {

namespace {

// Handles are unique within the process, across reopened stores too.
std::atomic<std::uint64_t> g_next_handle{16};

}  // namespace

KeyHandles::KeyHandles()
    : roots_{std::make_shared<KeyNode>(kCurrentUserId), std::make_shared<KeyNode>(kClassesRootId)} {
}

RegKey KeyHandles::new_handle(std::int64_t id) {
  RegKey handle = static_cast<RegKey>(g_next_handle.fetch_add(1));
  std::shared_ptr<KeyNode> node;
  {
    MutexLock lock(nodes_mutex_);
    NodeSlot& slot = nodes_[id];
    if (!slot.node) slot.node = std::make_shared<KeyNode>(id);
    ++slot.open_handles;
    node = slot.node;
  }
  HandleShard& s = shard(handle);
  MutexLock lock(s.mutex);
  s.map.emplace(static_cast<std::uint64_t>(handle), HandleEntry{std::move(node)});
  return handle;
}

void KeyHandles::close(RegKey key) {
  if (is_root(key) || key == RegKey::null) return;
  std::shared_ptr<KeyNode> node;
  {
    HandleShard& s = shard(key);
    MutexLock lock(s.mutex);
    auto it = s.map.find(static_cast<std::uint64_t>(key));
    if (it == s.map.end()) return;
    node = std::move(it->second.node);
    s.map.erase(it);
  }
  MutexLock lock(nodes_mutex_);
  auto slot = nodes_.find(node->id);
  if (slot != nodes_.end() && --slot->second.open_handles == 0) nodes_.erase(slot);
}

std::shared_ptr<KeyNode> KeyHandles::resolve(RegKey key, RegStatus* status) {
  std::shared_ptr<KeyNode> node;
  if (key == RegKey::current_user) {
    node = roots_[0];
  } else if (key == RegKey::classes_root) {
    node = roots_[1];
  } else {
    HandleShard& s = shard(key);
    MutexLock lock(s.mutex);
    auto it = s.map.find(static_cast<std::uint64_t>(key));
    if (it != s.map.end()) node = it->second.node;
  }
  if (!node) {
    *status = RegStatus::invalid_handle;
  } else if (node->deleted.load()) {
    *status = RegStatus::key_deleted;
    node.reset();
  } else {
    *status = RegStatus::ok;
  }
  return node;
}

RegStatus KeyHandles::resolve_id(RegKey key, std::int64_t* id) {
  if (key == RegKey::current_user) {
    *id = kCurrentUserId;
    return RegStatus::ok;
  }
  if (key == RegKey::classes_root) {
    *id = kClassesRootId;
    return RegStatus::ok;
  }
  HandleShard& s = shard(key);
  MutexLock lock(s.mutex);
  auto it = s.map.find(static_cast<std::uint64_t>(key));
  if (it == s.map.end()) return RegStatus::invalid_handle;
  const KeyNode& node = *it->second.node;
  if (node.deleted.load(std::memory_order_acquire)) return RegStatus::key_deleted;
  *id = node.id;
  return RegStatus::ok;
}

void KeyHandles::mark_deleted(std::int64_t id) {
  MutexLock lock(nodes_mutex_);
  auto it = nodes_.find(id);
  if (it != nodes_.end()) it->second.node->deleted.store(true);
}

}  // namespace platform::registry_detail
