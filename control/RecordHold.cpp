#include "control/RecordHold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/store/registry.h"

namespace {

// "<store directory>/running", made when missing; empty when there is no store directory.
std::string HoldDirectory() {
  const std::string db = platform::registry_database_path();
  const std::size_t slash = db.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string dir = db.substr(0, slash) + "/running";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return dir;
}

long ReadPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

std::shared_ptr<RecordHold> RecordHold::Take(const std::string& keyName, long* holderPid) {
  if (holderPid != nullptr) *holderPid = 0;
  const std::string dir = HoldDirectory();
  if (dir.empty()) return std::shared_ptr<RecordHold>(new RecordHold(-1));
  const std::string path = dir + "/" + keyName + ".lock";
  // A holder removes its file before it lets go of the lock: a lock taken on a file no longer
  // (or no longer the one) at `path` holds nothing, and the next try opens the file there now.
  // Each try that fails this way follows another holder's release, so a few always suffice.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::shared_ptr<RecordHold>(new RecordHold(-1));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool held = errno == EWOULDBLOCK;
      if (held && holderPid != nullptr) *holderPid = ReadPid(fd);
      ::close(fd);
      if (held) return nullptr;
      return std::shared_ptr<RecordHold>(new RecordHold(-1));
    }
    struct stat locked = {};
    struct stat named = {};
    if (::fstat(fd, &locked) != 0 || ::stat(path.c_str(), &named) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    // Written over whatever a holder that died left, then cut to its length. Never truncated to
    // empty first: on ext4 a file truncated to empty and written again is flushed to the disk at
    // its close, which made every release cost a write-out.
    const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
    const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    if (written == static_cast<ssize_t>(pid.size()) &&
        locked.st_size > static_cast<off_t>(pid.size())) {
      [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(pid.size()));
    }
    return std::shared_ptr<RecordHold>(new RecordHold(fd, path));
  }
  // Taken and released by others without end: held, as far as this start can tell.
  return nullptr;
}

RecordHold::~RecordHold() {
  if (fd_ < 0) return;
  // Removed while still locked, so no taker can hold the file once it is gone from the
  // directory; closing the last descriptor then releases the lock.
  ::unlink(path_.c_str());
  ::close(fd_);
}
