#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

File::~File() { close(); }

bool File::open(const std::string& path, unsigned mode) {
  close();
  if ((mode & kWrite) == 0 || path.empty()) return false;
  int flags = O_WRONLY | O_CLOEXEC;
  if ((mode & kCreate) != 0) flags |= O_CREAT | O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  fd_ = fd;
  position_ = 0;
  return true;
}

bool File::set_length(std::int64_t length) {
  if (fd_ < 0 || length < 0) return false;
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return false;
  if (length == 0) return true;
  const int rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(length));
  // A file system that cannot reserve space still has the length; anything else is a failure.
  return rc == 0 || rc == EOPNOTSUPP || rc == EINVAL;
}

bool File::seek(std::int64_t offset) {
  if (fd_ < 0 || offset < 0) return false;
  position_ = offset;
  return true;
}

bool File::write(const void* data, std::size_t size) {
  if (!write_at(position_, data, size)) return false;
  position_ += static_cast<std::int64_t>(size);
  return true;
}

bool File::write_at(std::int64_t offset, const void* data, std::size_t size) {
  if (fd_ < 0 || offset < 0) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  position_ = 0;
}

bool File::exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace platform
