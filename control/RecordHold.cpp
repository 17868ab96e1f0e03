#include "control/RecordHold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

enum class Taken { locked, held, unlockable };

// Locks the file at `path`, made when missing, and writes this process's id into it. `locked`
// when `*fd` holds the lock; `held` when another holder has it (*holderPid its id);
// `unlockable` when no lock can be had there.
Taken LockFile(const std::string& path, int* fd, long* holderPid) {
  // A holder removes its file before it lets go of the lock: a lock taken on a file no longer
  // (or no longer the one) at `path` holds nothing, and the next try opens the file there now.
  // Each try that fails this way follows another holder's release, so a few always suffice.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (opened < 0) return Taken::unlockable;
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
      const bool held = errno == EWOULDBLOCK;
      if (held && holderPid != nullptr) *holderPid = ReadPid(opened);
      ::close(opened);
      return held ? Taken::held : Taken::unlockable;
    }
    struct stat locked = {};
    struct stat named = {};
    if (::fstat(opened, &locked) != 0 || ::stat(path.c_str(), &named) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
      ::close(opened);
      continue;
    }
    // Written over whatever a holder that died left, then cut to its length. Never truncated to
    // empty first: on ext4 a file truncated to empty and written again is flushed to the disk at
    // its close, which made every release cost a write-out.
    const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
    const ssize_t written = ::pwrite(opened, pid.data(), pid.size(), 0);
    if (written == static_cast<ssize_t>(pid.size()) &&
        locked.st_size > static_cast<off_t>(pid.size())) {
      [[maybe_unused]] const int cut = ::ftruncate(opened, static_cast<off_t>(pid.size()));
    }
    *fd = opened;
    return Taken::locked;
  }
  // Taken and released by others without end: held, as far as this start can tell.
  return Taken::held;
}

void Release(int fd, const std::string& path) {
  // Removed while still locked, so no taker can hold the file once it is gone from the
  // directory; closing the last descriptor then releases the lock.
  ::unlink(path.c_str());
  ::close(fd);
}

std::string Hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// FNV-1a: a file name may be longer than a lock file's name can be.
std::uint64_t NameHash(const std::string& name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::shared_ptr<RecordHold> RecordHold::Take(const std::string& keyName, long* holderPid) {
  if (holderPid != nullptr) *holderPid = 0;
  std::shared_ptr<RecordHold> hold(new RecordHold());
  const std::string dir = HoldDirectory();
  if (dir.empty()) return hold;
  Lock lock{-1, dir + "/" + keyName + ".lock"};
  switch (LockFile(lock.path, &lock.fd, holderPid)) {
    case Taken::locked: hold->locks_.push_back(std::move(lock)); break;
    case Taken::held: return nullptr;
    case Taken::unlockable: break;
  }
  return hold;
}

bool RecordHold::TakeDestination(const std::string& dest, long* holderPid) {
  if (holderPid != nullptr) *holderPid = 0;
  const std::string dir = HoldDirectory();
  if (dir.empty()) return true;
  std::vector<std::string> names;
  struct stat file = {};
  if (::stat(dest.c_str(), &file) == 0) {
    if (!S_ISREG(file.st_mode)) return true;
    names.push_back("file-" + Hex(file.st_dev) + "-" + Hex(file.st_ino) + ".lock");
  }
  const std::size_t slash = dest.rfind('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : dest.substr(0, slash);
  const std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
  struct stat directory = {};
  if (!name.empty() && name != "." && name != ".." && ::stat(parent.c_str(), &directory) == 0) {
    names.push_back("name-" + Hex(directory.st_dev) + "-" + Hex(directory.st_ino) + "-" +
                    Hex(NameHash(name)) + ".lock");
  }
  std::vector<Lock> taken;
  for (const std::string& lock_name : names) {
    Lock lock{-1, dir + "/" + lock_name};
    const Taken result = LockFile(lock.path, &lock.fd, holderPid);
    if (result == Taken::held) {
      for (const Lock& l : taken) Release(l.fd, l.path);
      return false;
    }
    if (result == Taken::locked) taken.push_back(std::move(lock));
  }
  locks_.insert(locks_.end(), taken.begin(), taken.end());
  return true;
}

RecordHold::~RecordHold() {
  for (const Lock& lock : locks_) Release(lock.fd, lock.path);
}
