/*
 * Gives tests a directory that lives as long as its object, whole-file reading and writing, and
 * repeatable test data.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quenlo-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `pattern` then holds the real name. On failure path_
  // stays empty, and the destructor removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  // The standard fixes this generator's output, so a seed gives the same bytes on every platform.
  std::mt19937 gen(seed);
  for (auto& c : data) c = static_cast<char>(gen() & 0xFF);
  return data;
}

}  // namespace support
