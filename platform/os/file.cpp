#include "platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform QUENLO_PLATFORM_API {

namespace {

void fill(const struct stat& st, FileInfo* info) {
  info->device = st.st_dev;
  info->inode = st.st_ino;
  info->size = st.st_size;
  info->mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  info->regular = S_ISREG(st.st_mode);
  info->character_device = S_ISCHR(st.st_mode);
  info->directory = S_ISDIR(st.st_mode);
  info->block_device = S_ISBLK(st.st_mode);
  info->fifo = S_ISFIFO(st.st_mode);
  info->socket = S_ISSOCK(st.st_mode);
}

class SystemFile final : public File {
 public:
  explicit SystemFile(int fd) : fd_(fd) {}
  ~SystemFile() override { close(); }

  bool set_length(std::int64_t length) override {
    if (!usable() || length < 0) return fail(EINVAL);
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(errno);
    if (length == 0) return true;
    const int rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(length));
    // A file system that cannot reserve space still has the length; anything else is a failure.
    if (rc == 0 || rc == EOPNOTSUPP || rc == EINVAL) return true;
    return fail(rc);
  }

  bool write_at(std::int64_t offset, const void* data, std::size_t size) override {
    if (!usable() || offset < 0) return fail(EINVAL);
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) return fail(EIO);
      bytes += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
    return true;
  }

  std::int64_t read_at(std::int64_t offset, void* data, std::size_t size) override {
    if (!usable() || offset < 0) {
      fail(EINVAL);
      return -1;
    }
    for (;;) {
      const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
      if (n >= 0) return n;
      if (errno != EINTR) {
        fail(errno);
        return -1;
      }
    }
  }

  bool sync() override {
    if (!usable()) return fail(EINVAL);
    if (::fdatasync(fd_) == 0) return true;
    // Devices and pipes keep nothing to make durable.
    if (errno == EINVAL || errno == EROFS) return true;
    return fail(errno);
  }

  void start_writeback(std::int64_t offset, std::int64_t length) override {
    if (!usable() || offset < 0 || length <= 0) return;
    // Starts the write-out of the range's dirty pages and returns; a file that does not support
    // it (a pipe, a device) simply waits for sync as before.
    static_cast<void>(::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                                        SYNC_FILE_RANGE_WRITE));
  }

  bool info(FileInfo* info) override {
    struct stat st {};
    if (!usable()) return fail(EINVAL);
    if (::fstat(fd_, &st) != 0) return fail(errno);
    fill(st, info);
    return true;
  }

  bool close() override {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    // The descriptor is gone even when close reports an error (EINTR included on Linux).
    return rc == 0 || errno == EINTR || fail(errno);
  }

 private:
  bool usable() const { return fd_ >= 0; }
  bool fail(int code) {
    error_ = code;
    return false;
  }

  int fd_;
};

class SystemFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open(const std::string& path, unsigned mode, int* error) override {
    const bool read = (mode & File::kRead) != 0;
    const bool write = (mode & File::kWrite) != 0;
    if ((!read && !write) || path.empty()) return failed(error, EINVAL);
    // Non-blocking while it opens, so that a named pipe without a reader fails (ENXIO) instead
    // of holding the caller; only a regular file is truncated, once the descriptor shows it is
    // one.
    const bool create = write && (mode & File::kCreate) != 0;
    int flags = O_CLOEXEC | O_NONBLOCK | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (create) flags |= O_CREAT;
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failed(error, errno);
    struct stat st {};
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
        (create && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)) {
      const int code = errno;
      ::close(fd);
      return failed(error, code);
    }
    return std::make_unique<SystemFile>(fd);
  }

  bool stat(const std::string& path, FileInfo* info, int* error) override {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
      set(error, path.empty() ? ENOENT : errno);
      return false;
    }
    fill(st, info);
    return true;
  }

  bool remove(const std::string& path, int* error) override {
    if (!path.empty() && ::unlink(path.c_str()) == 0) return true;
    set(error, path.empty() ? ENOENT : errno);
    return false;
  }

 private:
  static void set(int* error, int code) {
    if (error != nullptr) *error = code;
  }
  static std::unique_ptr<File> failed(int* error, int code) {
    set(error, code);
    return nullptr;
  }
};

}  // namespace

bool FileSystem::exists(const std::string& path) {
  FileInfo info;
  return stat(path, &info, nullptr);
}

std::shared_ptr<FileSystem> system_file_system() {
  static const std::shared_ptr<FileSystem> files = std::make_shared<SystemFileSystem>();
  return files;
}

}  // namespace QUENLO_PLATFORM_API
