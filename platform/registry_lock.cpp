#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/registry.h"
#include "platform/registry_store.h"

namespace platform {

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
  std::string dir = registry_detail::current_store_directory();
  if (dir.empty()) return;
  std::string path = dir + "/registry.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  process_mutex().unlock();
}

}  // namespace platform
