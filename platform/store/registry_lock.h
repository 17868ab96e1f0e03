// Internal to the registry: its locks. The store lock, an flock() on "registry.lock" beside the
// database that orders processes (StoreLock, and the creation or replacement of a store), and
// the reader-writer lock that orders value writes against flushes.
#pragma once

#include <pthread.h>

#include <string>

namespace platform::registry_detail {

// The directory of the current store (opening it when needed); empty when it has none. Any
// thread.
std::string current_store_directory();

// Takes the cross-process store lock on "registry.lock" in `dir`, blocking until it is held:
// the descriptor holding it, or -1 when the lock file cannot be opened or locked (the caller
// then goes on unlocked). Any thread; the caller owns the descriptor.
int lock_store_directory(const std::string& dir);
// Lets go of a lock from lock_store_directory and closes its descriptor; -1 does nothing.
void unlock_store_directory(int fd);

// A reader-writer lock that lets a waiting writer in before new readers: a stream of readers,
// each holding it briefly but together always, never keeps the writer out. (std::shared_mutex
// prefers readers on this platform.) Usable with std::shared_lock and std::unique_lock.
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace platform::registry_detail
