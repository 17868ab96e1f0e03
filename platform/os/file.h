// Files the engine writes and reads back, reached through a file system object so that a host or
// a test can put another one in place of the system's (slow opens, failing writes, lost unsynced
// data). A failed call reports failure and the system's error number; nothing throws.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

// What stat tells of a path.
struct FileInfo {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  bool regular = false;
  bool character_device = false;
  bool directory = false;
  bool block_device = false;
  bool fifo = false;  // a named pipe
  bool socket = false;
};

// One open file. Whoever opened it owns it; destroying it closes it. One thread at a time uses
// an object; several objects may be open on one file in several threads.
class File {
 public:
  enum OpenMode : unsigned {
    kWrite = 1,   // open for writing
    kCreate = 2,  // with kWrite: create when absent (mode 0644 less the umask), truncate a
                  // regular file when present
    kRead = 4,    // open for reading (with kWrite: for both)
  };

  File() = default;
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Sets the length to `length` bytes and reserves the disk space for it, so later writes
  // inside that length cannot fail for want of space. False when either fails.
  virtual bool set_length(std::int64_t length) = 0;
  // Writes all `size` bytes at `offset`. False on any failure; some of the bytes may have been
  // written then.
  virtual bool write_at(std::int64_t offset, const void* data, std::size_t size) = 0;
  // Reads up to `size` bytes at `offset`: the count read, 0 at the end of the file, -1 on failure.
  virtual std::int64_t read_at(std::int64_t offset, void* data, std::size_t size) = 0;
  // Makes every byte written to the file so far, through any object open on it, survive a power
  // loss (the file's data and length). A file that has nothing to make durable (a character
  // device) succeeds at once. False on failure.
  virtual bool sync() = 0;
  // Asks the system to begin writing the `length` bytes at `offset` to the disk now, without
  // waiting for them, so that a later sync has less left to do. Makes nothing durable: only
  // sync does. A hint: failure is not reported, and the default does nothing.
  virtual void start_writeback(std::int64_t offset, std::int64_t length) {
    static_cast<void>(offset);
    static_cast<void>(length);
  }
  // Facts of the open file itself (whatever its path names by now). False on failure, and by
  // default: a file that cannot tell.
  virtual bool info(FileInfo* info) {
    static_cast<void>(info);
    error_ = ENOTSUP;
    return false;
  }
  // Closes the file; later calls fail. False when the system reports a failure. Closing a closed
  // file does nothing and succeeds.
  virtual bool close() = 0;

  // The system's error number of the last failed call; 0 while none has failed.
  int error() const { return error_; }

 protected:
  int error_ = 0;
};

// Opens and inspects files by path. Every member may be called from any thread.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` with `mode` (File::OpenMode bits). The open itself never waits (for a named
  // pipe's reader, a device's carrier); the file then reads and writes as usual, waiting as its
  // kind does. kCreate truncates only a regular file. Other objects open on the same file may
  // stay open. On failure returns null and sets *error (when given) to the system's error number.
  virtual std::unique_ptr<File> open(const std::string& path, unsigned mode, int* error) = 0;
  // Facts of the file at `path` (followed through symbolic links). False when there is none or
  // it cannot be read, with *error set as for open.
  virtual bool stat(const std::string& path, FileInfo* info, int* error) = 0;
  // Removes the file at `path`. False on failure, with *error set as for open.
  virtual bool remove(const std::string& path, int* error) = 0;

  // True when a file (of any kind) exists at `path`.
  bool exists(const std::string& path);
};

// The system's files. One object for the process; never null.
std::shared_ptr<FileSystem> system_file_system();

}  // namespace QUENLO_PLATFORM_API
