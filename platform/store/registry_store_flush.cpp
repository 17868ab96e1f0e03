// The store's flushes: the flusher thread, batched commits of the pending values, and the
// pre-commit hooks that run before a commit.
#include <algorithm>
#include <chrono>

#include "platform/store/registry_store.h"

namespace platform::registry_detail {

void Store::note_dirty() {
  if (dirty_.load(std::memory_order_relaxed) || dirty_.exchange(true)) return;
  // First write since the last flush: wake the flusher. Taking its mutex orders this against
  // its check of dirty_, so the wake-up is not lost.
  { MutexLock lock(flush_mutex_); }
  flush_cv_.notify_one();
}

RegStatus Store::flush() {
  MutexLock run(flush_run_mutex_);
  return flush_run();
}

RegStatus Store::set_pre_commit_hook(RegKey key, PreCommitHook hook) {
  if (!hook) {
    // Detaching works on a closed key's handle too, as close_key needs. Hooks are called with
    // flush_run_mutex_ held: taking it waits for a call in progress.
    MutexLock run(flush_run_mutex_);
    MutexLock lock(hooks_mutex_);
    auto it = hooked_handles_.find(static_cast<std::uint64_t>(key));
    if (it == hooked_handles_.end()) return RegStatus::ok;
    auto per_key = hooks_.find(it->second);
    if (per_key != hooks_.end()) {
      per_key->second.erase(it->first);
      if (per_key->second.empty()) hooks_.erase(per_key);
    }
    hooked_handles_.erase(it);
    return RegStatus::ok;
  }
  std::int64_t id = 0;
  RegStatus status = handles_.resolve_id(key, &id);
  if (status != RegStatus::ok) return status;
  if (!open_) return RegStatus::failed;
  auto shared = std::make_shared<PreCommitHook>(std::move(hook));
  MutexLock lock(hooks_mutex_);
  hooks_[id][static_cast<std::uint64_t>(key)] = std::move(shared);
  hooked_handles_[static_cast<std::uint64_t>(key)] = id;
  return RegStatus::ok;
}

void Store::retry_later() {
  // The flusher may be asleep if a flush of another thread failed.
  dirty_.store(true);
  { MutexLock lock(flush_mutex_); }
  flush_cv_.notify_one();
}

std::vector<Store::HookCall> Store::hooks_for(const std::vector<PendingMap>& batches) {
  std::vector<HookCall> calls;
  MutexLock lock(hooks_mutex_);
  if (hooks_.empty()) return calls;
  // A key's values lie in several shards: its hooks run once per flush, not once per shard.
  std::vector<std::int64_t> keys;
  for (const PendingMap& batch : batches) {
    for (const auto& entry : batch) keys.push_back(entry.first);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::int64_t id : keys) {
    auto it = hooks_.find(id);
    if (it == hooks_.end()) continue;
    for (const auto& hook : it->second) calls.push_back({id, hook.second});
  }
  return calls;
}

bool Store::set_synchronous_full(bool full) {
  if (synchronous_full_ == full) return true;
  if (!exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) return false;
  synchronous_full_ = full;
  return true;
}

RegStatus Store::flush_run() {
  dirty_.store(false);
  MutexLock lock(db_mutex_);
  if (!db_) return RegStatus::failed;
  const std::vector<PendingMap> batches = pending_.copy_all();
  if (batches.empty()) return RegStatus::ok;
  const std::vector<HookCall> calls = hooks_for(batches);
  std::vector<std::int64_t> failed;
  if (!calls.empty()) {
    // What the hooks make durable covers the copies, as they were written before the hooks
    // ran. The hooks may take long (a sync of gigabytes): the store serves everyone else
    // meanwhile. A failed hook's key is left pending for the next flush.
    lock.unlock();
    for (const HookCall& call : calls) {
      if (!(*call.hook)()) failed.push_back(call.key_id);
    }
    lock.lock();
    if (!db_) return RegStatus::failed;
    if (!failed.empty()) retry_later();
  }
  // A transaction carrying hooked values is synced too, so neither side can be lost without
  // the other.
  return commit_copies(batches, failed, !calls.empty());
}

RegStatus Store::commit_copies(const std::vector<PendingMap>& batches,
                               const std::vector<std::int64_t>& failed, bool durable) {
  auto skipped = [&failed](std::int64_t id) {
    return std::find(failed.begin(), failed.end(), id) != failed.end();
  };
  std::vector<std::int64_t> gone;
  bool ok = set_synchronous_full(durable) && begin();
  for (const PendingMap& batch : batches) {
    for (const auto& [id, values] : batch) {
      if (skipped(id)) continue;
      for (const auto& [name, value] : values) {
        if (!ok) break;
        // A value deleted since (or a key deleted since) is not brought back.
        if (!pending_.contains(id, name)) continue;
        Stmt stmt(kept(Kept::put_value));
        stmt.bind(1, id).bind(2, name).bind(3, static_cast<std::int64_t>(value.type));
        if (value.type == RegType::dword) {
          stmt.bind(4, static_cast<std::int64_t>(value.dword));
        } else {
          stmt.bind(4, std::string_view(value.text));
        }
        if (stmt.step() != SQLITE_DONE) {
          ok = false;
        } else if (sqlite3_changes(db_) == 0) {
          gone.push_back(id);  // its key was deleted, perhaps by another process
        }
      }
    }
  }
  if (ok) ok = commit();
  if (!ok) {
    write_failed();
    rollback();
    // The writes are still pending: the next attempt commits them.
    retry_later();
    return RegStatus::failed;
  }
  write_succeeded();
  // Committed: a write not made again since is no longer pending. Readers hold db_mutex_, so
  // they see each value either here or in the database.
  pending_.drop_committed(batches, failed);
  for (std::int64_t id : gone) handles_.mark_deleted(id);
  // Only such a transaction must reach the disk before it returns: a key made or deleted next
  // waits for no sync (the log keeps commits in order either way).
  if (durable) set_synchronous_full(false);
  return RegStatus::ok;
}

void Store::flusher_main() {
  MutexLock lock(flush_mutex_);
  while (!stop_) {
    while (!stop_ && !dirty_.load()) flush_cv_.wait(flush_mutex_);
    if (stop_) break;
    // Let writes gather for one interval, then write them in one transaction.
    const auto gathered =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushIntervalMs);
    while (!stop_ && flush_cv_.wait_until(flush_mutex_, gathered)) {
    }
    if (stop_) break;
    lock.unlock();
    // On failure the writes stay pending and dirty_ set: the next round tries again.
    flush();
    lock.lock();
  }
}

}  // namespace platform::registry_detail
