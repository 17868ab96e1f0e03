// A fresh directory for one test, removed with everything in it when the object goes.
#pragma once

#include <string>

namespace support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes `data` to `path`, replacing it. False on failure.
bool write_file(const std::string& path, const std::string& data);
// `size` bytes of a fixed pseudo-random pattern from `seed`, so that a byte at a wrong offset
// shows.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

}  // namespace support
