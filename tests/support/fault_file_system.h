// A file system for tests that works on the real files but can be told to misbehave: opens that
// wait until released, failed opens and reservations, writes that stop short with an error, and
// a simulated power loss that takes every byte not yet synced.
//
//   auto files = std::make_shared<support::FaultFileSystem>();
//   files->fail_writes_after(100000, ENOSPC);   // the write crossing 100000 bytes stops there
//   host.control().SetFileSystem(files);
//   ... download ...
//   EXPECT_EQ(files->open_files(), 0);
//
// Power loss: crash_at(point, n) arms it; when the n-th event of that kind comes, the file system
// freezes (every later call on it blocks for ever), puts back zeros over every byte written since
// the last sync of its file, truncates a file whose length changed since then to its synced
// length, and runs the crash action (by default it raises SIGKILL, so the process dies with
// nothing more written anywhere: run it in a child process).
//
// Every member may be called from any thread. Files opened through it must be closed or
// destroyed before it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/mutex.h"

namespace support {

class FaultFileSystem : public platform::FileSystem,
                        public std::enable_shared_from_this<FaultFileSystem> {
 public:
  enum class CrashPoint {
    kWrite,      // before the n-th write_at takes effect
    kSync,       // before the n-th sync takes effect
    kAfterSync,  // right after the n-th sync has taken effect, before it returns
  };

  FaultFileSystem() = default;

  std::unique_ptr<platform::File> open(const std::string& path, unsigned mode, int* error) override;
  bool stat(const std::string& path, platform::FileInfo* info, int* error) override;
  bool remove(const std::string& path, int* error) override;

  // From now on every open but the next `skip` waits until release_opens(); opens_waiting()
  // counts those waiting.
  void hold_opens(int skip = 0);
  void release_opens();
  int opens_waiting() const;
  // Every later open fails with `code`.
  void fail_opens(int code);
  // Every later set_length fails with `code`, the file's length untouched.
  void fail_set_length(int code);
  // Writes succeed until `bytes` bytes have been written through this file system in all; the
  // write that crosses the limit writes the bytes below it and fails with `code`, and so does
  // every later one.
  void fail_writes_after(std::int64_t bytes, int code);
  // Every later write_at that starts within [from, to) sleeps `delay` before it writes (holding
  // no lock), as a slow disk under that part of the file would.
  void slow_writes(std::int64_t from, std::int64_t to, std::chrono::milliseconds delay);
  // Arms the power loss at the `n`-th event (from 1) of `point`.
  void crash_at(CrashPoint point, int n);
  // What a crash does once the unsynced bytes are gone; runs with the file system frozen.
  void set_crash_action(std::function<void()> action);

  // Files opened through this file system and not yet closed.
  int open_files() const;
  // Successful syncs so far, of any file.
  int syncs() const;
  // Bytes written so far through this file system.
  std::int64_t bytes_written() const;
  // Every write_at that wrote something so far, in order: (offset, bytes written).
  std::vector<std::pair<std::int64_t, std::int64_t>> writes() const;
  // Bytes that more than one write_at so far has written, each counted once.
  std::int64_t bytes_written_twice() const;

 private:
  class FaultFile;
  friend class FaultFile;

  // What a power loss would leave of one file.
  struct PathState {
    std::vector<std::pair<std::int64_t, std::int64_t>> dirty;  // (offset, size) since last sync
    std::int64_t synced_length = 0;
    bool length_dirty = false;
  };

  // Counts an event of `point`; crashes when it is the armed one.
  void count_event(CrashPoint point) REQUIRES(lock_);
  [[noreturn]] void crash() REQUIRES(lock_);
  std::int64_t length_of(const std::string& path) const;

  mutable platform::Mutex lock_;
  platform::CondVar changed_;
  bool hold_opens_ GUARDED_BY(lock_) = false;
  int hold_skip_ GUARDED_BY(lock_) = 0;
  int opens_waiting_ GUARDED_BY(lock_) = 0;
  int open_error_ GUARDED_BY(lock_) = 0;
  int set_length_error_ GUARDED_BY(lock_) = 0;
  std::int64_t write_limit_ GUARDED_BY(lock_) = -1;
  int write_error_ GUARDED_BY(lock_) = 0;
  std::int64_t slow_from_ GUARDED_BY(lock_) = 0;
  std::int64_t slow_to_ GUARDED_BY(lock_) = 0;
  std::chrono::milliseconds slow_delay_ GUARDED_BY(lock_){0};
  std::int64_t written_ GUARDED_BY(lock_) = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> writes_ GUARDED_BY(lock_);
  int open_files_ GUARDED_BY(lock_) = 0;
  int syncs_ GUARDED_BY(lock_) = 0;
  std::map<CrashPoint, int> events_ GUARDED_BY(lock_);
  CrashPoint crash_point_ GUARDED_BY(lock_) = CrashPoint::kWrite;
  int crash_n_ GUARDED_BY(lock_) = 0;  // 0: not armed
  std::function<void()> crash_action_ GUARDED_BY(lock_);
  std::map<std::string, PathState> paths_ GUARDED_BY(lock_);
};

}  // namespace support
