#include "support/fault_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

namespace support {

class FaultFileSystem::FaultFile final : public platform::File {
 public:
  FaultFile(std::shared_ptr<FaultFileSystem> owner, std::string path,
            std::unique_ptr<platform::File> inner)
      : owner_(std::move(owner)), path_(std::move(path)), inner_(std::move(inner)) {}
  ~FaultFile() override { close(); }

  bool set_length(std::int64_t length) override {
    platform::MutexLock lock(owner_->lock_);
    if (!inner_) return fail(EBADF);
    // The injected error is returned before the real file is touched. The length is marked dirty
    // further down, after success, so a failed call gives a crash nothing to undo.
    if (owner_->set_length_error_ != 0) return fail(owner_->set_length_error_);
    if (!inner_->set_length(length)) return fail(inner_->error());
    owner_->paths_[path_].length_dirty = true;
    return true;
  }

  bool write_at(std::int64_t offset, const void* data, std::size_t size) override {
    std::chrono::milliseconds delay{0};
    {
      // The lock is held just long enough to read the delay, then dropped for the sleep so that
      // other files carry on. The file may be closed meanwhile, which is why inner_ is checked
      // after the lock is taken again.
      platform::MutexLock lock(owner_->lock_);
      if (offset >= owner_->slow_from_ && offset < owner_->slow_to_) delay = owner_->slow_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    platform::MutexLock lock(owner_->lock_);
    if (!inner_) return fail(EBADF);
    // Counted before the limit is applied, so a write that the limit then refuses still counts as
    // an event.
    owner_->count_event(CrashPoint::kWrite);
    std::size_t allowed = size;
    bool short_write = false;
    if (owner_->write_limit_ >= 0) {
      // With a limit of 100000 and 90000 written, a write of 16384 bytes stores 10000 and fails;
      // the next finds 0 left, stores nothing and fails too. A write that exactly reaches the
      // limit succeeds.
      const std::int64_t left = std::max<std::int64_t>(0, owner_->write_limit_ - owner_->written_);
      if (static_cast<std::int64_t>(size) > left) {
        allowed = static_cast<std::size_t>(left);
        short_write = true;
      }
    }
    if (allowed > 0) {
      if (!inner_->write_at(offset, data, allowed)) return fail(inner_->error());
      owner_->written_ += static_cast<std::int64_t>(allowed);
      // The books take the bytes actually stored, not the size asked for, and a write that stored
      // nothing leaves no entry.
      owner_->writes_.emplace_back(offset, static_cast<std::int64_t>(allowed));
      owner_->paths_[path_].dirty.emplace_back(offset, static_cast<std::int64_t>(allowed));
    }
    return short_write ? fail(owner_->write_error_) : true;
  }

  std::int64_t read_at(std::int64_t offset, void* data, std::size_t size) override {
    platform::MutexLock lock(owner_->lock_);
    if (!inner_) {
      fail(EBADF);
      return -1;
    }
    const std::int64_t n = inner_->read_at(offset, data, size);
    if (n < 0) fail(inner_->error());
    return n;
  }

  bool info(platform::FileInfo* info) override {
    platform::MutexLock lock(owner_->lock_);
    if (!inner_) return fail(EBADF);
    return inner_->info(info) || fail(inner_->error());
  }

  bool sync() override {
    platform::MutexLock lock(owner_->lock_);
    if (!inner_) return fail(EBADF);
    owner_->count_event(CrashPoint::kSync);
    if (!inner_->sync()) return fail(inner_->error());
    PathState& state = owner_->paths_[path_];
    // The books are cleared before the kAfterSync event, so a crash there keeps the synced data,
    // whereas one at kSync still finds it dirty.
    state.dirty.clear();
    state.length_dirty = false;
    state.synced_length = owner_->length_of(path_);
    ++owner_->syncs_;
    owner_->count_event(CrashPoint::kAfterSync);
    return true;
  }

  bool close() override {
    platform::MutexLock lock(owner_->lock_);
    if (!inner_) return true;
    const bool ok = inner_->close();
    inner_.reset();
    // The count falls even when the real close fails, because the handle is gone either way.
    --owner_->open_files_;
    return ok || fail(EIO);
  }

 private:
  bool fail(int code) {
    error_ = code;
    return false;
  }

  const std::shared_ptr<FaultFileSystem> owner_;
  const std::string path_;
  std::unique_ptr<platform::File> inner_ GUARDED_BY(owner_->lock_);  // null once closed
};

std::unique_ptr<platform::File> FaultFileSystem::open(const std::string& path, unsigned mode,
                                                      int* error) {
  platform::MutexLock lock(lock_);
  // Skips are used up only while opens are held: after hold_opens(1) the next open passes and the
  // one after it waits. When nothing is held, the other branch runs straight through.
  if (hold_opens_ && hold_skip_ > 0) {
    --hold_skip_;
  } else {
    ++opens_waiting_;
    changed_.notify_all();
    while (hold_opens_) changed_.wait(lock_);
    --opens_waiting_;
  }
  // Tested after the wait, so an error set while an open was held applies to that open too.
  if (open_error_ != 0) {
    if (error != nullptr) *error = open_error_;
    return nullptr;
  }
  lock.unlock();
  // The real open runs unlocked: it may block (a FIFO) without freezing the other files.
  std::unique_ptr<platform::File> inner = platform::system_file_system()->open(path, mode, error);
  lock.lock();
  if (!inner) return nullptr;
  ++open_files_;
  auto [state, added] = paths_.try_emplace(path);
  // Reopening without kCreate keeps the existing entry, because closing a file does not sync it
  // and its earlier writes can still be lost. A new or reset entry takes the length found now as
  // the one to restore.
  if (added || (mode & platform::File::kCreate) != 0) {
    state->second = PathState{};
    state->second.synced_length = length_of(path);
  }
  return std::make_unique<FaultFile>(shared_from_this(), path, std::move(inner));
}

bool FaultFileSystem::stat(const std::string& path, platform::FileInfo* info, int* error) {
  return platform::system_file_system()->stat(path, info, error);
}

bool FaultFileSystem::remove(const std::string& path, int* error) {
  {
    platform::MutexLock lock(lock_);
    // Without this, a later crash would apply the removed file's dirty ranges to whatever file
    // then stands at the path.
    paths_.erase(path);
  }
  return platform::system_file_system()->remove(path, error);
}

void FaultFileSystem::hold_opens(int skip) {
  platform::MutexLock lock(lock_);
  hold_opens_ = true;
  hold_skip_ = skip;
}

void FaultFileSystem::release_opens() {
  platform::MutexLock lock(lock_);
  hold_opens_ = false;
  changed_.notify_all();
}

int FaultFileSystem::opens_waiting() const {
  platform::MutexLock lock(lock_);
  return opens_waiting_;
}

void FaultFileSystem::fail_opens(int code) {
  platform::MutexLock lock(lock_);
  // A code of 0 lifts the fault again; the same holds for fail_set_length.
  open_error_ = code;
}

void FaultFileSystem::fail_set_length(int code) {
  platform::MutexLock lock(lock_);
  set_length_error_ = code;
}

void FaultFileSystem::fail_writes_after(std::int64_t bytes, int code) {
  platform::MutexLock lock(lock_);
  // Measured against the running total, which is not reset here: bytes written before this call
  // use up the limit too. A negative value removes it.
  write_limit_ = bytes;
  write_error_ = code;
}

void FaultFileSystem::crash_at(CrashPoint point, int n) {
  platform::MutexLock lock(lock_);
  crash_point_ = point;
  // Events are counted from the file system's creation, not from this call, so an n that has
  // already been passed never fires. Zero or less disarms.
  crash_n_ = n;
}

void FaultFileSystem::set_crash_action(std::function<void()> action) {
  platform::MutexLock lock(lock_);
  crash_action_ = std::move(action);
}

int FaultFileSystem::open_files() const {
  platform::MutexLock lock(lock_);
  return open_files_;
}

int FaultFileSystem::syncs() const {
  platform::MutexLock lock(lock_);
  return syncs_;
}

std::int64_t FaultFileSystem::bytes_written() const {
  platform::MutexLock lock(lock_);
  return written_;
}

std::vector<std::pair<std::int64_t, std::int64_t>> FaultFileSystem::writes() const {
  platform::MutexLock lock(lock_);
  return writes_;
}

void FaultFileSystem::slow_writes(std::int64_t from, std::int64_t to,
                                  std::chrono::milliseconds delay) {
  platform::MutexLock lock(lock_);
  // Equal bounds make the range empty and end the slowdown.
  slow_from_ = from;
  slow_to_ = to;
  slow_delay_ = delay;
}

std::int64_t FaultFileSystem::bytes_written_twice() const {
  // writes() locks for itself and returns a copy, so the sorting and counting run without the
  // lock.
  auto sorted = writes();
  std::sort(sorted.begin(), sorted.end());
  std::int64_t twice = 0;
  std::int64_t covered = 0;  // end of the bytes written once so far
  std::int64_t doubled = 0;  // end of the bytes counted as written twice
  for (const auto& [offset, size] : sorted) {
    const std::int64_t end = offset + size;
    // Starting at the end of what was already counted keeps a third write from adding the same
    // bytes again. For (0,100), (50,100) and (60,20), the second write adds bytes 50 to 100 and
    // the third adds none, giving 50.
    const std::int64_t from = std::max(offset, doubled);
    const std::int64_t to = std::min(end, covered);
    if (to > from) {
      twice += to - from;
      doubled = to;
    }
    covered = std::max(covered, end);
  }
  return twice;
}

void FaultFileSystem::count_event(CrashPoint point) {
  const int n = ++events_[point];
  // The exact match fires once, at the n-th event. crash() does not return, so the write or sync
  // that triggered it goes no further.
  if (crash_n_ > 0 && point == crash_point_ && n == crash_n_) crash();
}

void FaultFileSystem::crash() {
  // What the disk would hold after the power went: unsynced bytes gone (as zeros, the way a
  // reserved but unwritten extent reads), and a length change not synced undone.
  for (const auto& [path, state] : paths_) {
    // Opened by path and without O_CREAT, so a file that no longer exists is skipped rather than
    // made anew.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string zeros(1 << 16, '\0');
    for (const auto& [offset, size] : state.dirty) {
      // Zeros go out in blocks of at most 64 KiB: a range of 100000 bytes takes 65536, then 34464.
      // A failed write abandons the rest of that range only.
      for (std::int64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(size - done, static_cast<std::int64_t>(zeros.size())));
        if (::pwrite(fd, zeros.data(), n, static_cast<off_t>(offset + done)) <= 0) break;
        done += static_cast<std::int64_t>(n);
      }
    }
    // Cutting has to follow the zeroing, since a pwrite beyond the end would lengthen the file
    // again.
    if (state.length_dirty && ::ftruncate(fd, static_cast<off_t>(state.synced_length)) != 0) {
      // Nothing more to do for a file that cannot be cut back.
    }
    ::fsync(fd);
    ::close(fd);
  }
  std::function<void()> action = crash_action_;
  if (action) {
    // Runs on the thread whose write or sync reached the armed event, with lock_ held.
    action();
  } else {
    ::raise(SIGKILL);
  }
  // Frozen for ever: nothing more reaches any file.
  for (;;) changed_.wait(lock_);
}

std::int64_t FaultFileSystem::length_of(const std::string& path) const {
  struct stat st {};
  // A path that cannot be examined counts as length 0.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace support
