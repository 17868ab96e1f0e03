// Files opened for writing at offsets. A failed call reports failure; nothing throws.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class File {
 public:
  enum OpenMode : unsigned {
    kWrite = 1,     // open for writing
    kCreate = 2,    // create when absent, truncate when present
  };

  File() = default;
  ~File();  // closes
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` with `mode` (kWrite, optionally | kCreate; new files get mode 0644 less the
  // umask). Other handles to the same file may stay open. False on failure.
  bool open(const std::string& path, unsigned mode);
  bool is_open() const { return fd_ >= 0; }

  // Sets the length to `length` bytes and reserves the disk space for it, so later writes
  // inside that length cannot fail for want of space. False when either fails.
  bool set_length(std::int64_t length);

  bool seek(std::int64_t offset);
  // Writes all `size` bytes at the current position and advances it. False on any failure.
  bool write(const void* data, std::size_t size);
  // Writes all `size` bytes at `offset` without moving the position. False on any failure.
  bool write_at(std::int64_t offset, const void* data, std::size_t size);
  void close();

  // True when a file (of any kind) exists at `path`.
  static bool exists(const std::string& path);

 private:
  int fd_ = -1;
  std::int64_t position_ = 0;
};

}  // namespace platform
