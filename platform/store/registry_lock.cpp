#include "platform/store/registry_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/store/registry.h"

// Private to the library, so outside the exported namespace.
namespace platform::registry_detail {

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

int lock_store_directory(const std::string& dir) {
  if (dir.empty()) return -1;
  std::string path = dir + "/registry.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A read-only store still has its lock file to agree on.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void unlock_store_directory(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace platform::registry_detail

namespace platform QUENLO_PLATFORM_API {

namespace {

// Serializes the threads of this process; flock() serializes the processes. Never destroyed,
// so a lock taken during exit still works.
std::mutex& process_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

StoreLock::StoreLock() {
  process_mutex().lock();
  fd_ = registry_detail::lock_store_directory(registry_detail::current_store_directory());
}

StoreLock::~StoreLock() {
  registry_detail::unlock_store_directory(fd_);
  process_mutex().unlock();
}

}  // namespace QUENLO_PLATFORM_API
