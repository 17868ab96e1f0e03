#include "platform/module/module_resources.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace platform QUENLO_PLATFORM_API {

namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kEntryBytes = 24;
constexpr std::size_t kTypeBytes = 12;
constexpr std::uint32_t kFormat = 1;
// A module's resources are small; a bigger section is not ours.
constexpr std::uint64_t kMaxDirectoryBytes = 64u << 20;

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The entry count of a directory whose header and entry table fit; -1 otherwise.
std::int64_t entry_count(ResourceBytes dir) {
  if (dir.size() < kHeaderBytes || std::memcmp(dir.data(), "QRSC", 4) != 0) return -1;
  if (read_u32(dir.data() + 4) != kFormat) return -1;
  const std::uint64_t count = read_u32(dir.data() + 8);
  if (count > (dir.size() - kHeaderBytes) / kEntryBytes) return -1;
  return static_cast<std::int64_t>(count);
}

struct Entry {
  std::string_view type;
  std::uint32_t id;
  std::uint64_t offset;
  std::uint64_t size;
};

Entry entry_at(ResourceBytes dir, std::size_t index) {
  const std::uint8_t* p = dir.data() + kHeaderBytes + index * kEntryBytes;
  const char* type = reinterpret_cast<const char*>(p);
  return Entry{std::string_view(type, ::strnlen(type, kTypeBytes)), read_u32(p + 12),
               read_u32(p + 16), read_u32(p + 20)};
}

bool entry_fits(ResourceBytes dir, const Entry& e) {
  return e.offset <= dir.size() && e.size <= dir.size() - e.offset;
}

bool read_exact(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool read_section(int fd, std::uint64_t file_size, std::vector<std::uint8_t>* out) {
  Elf64_Ehdr header{};
  if (!read_exact(fd, &header, sizeof header, 0)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum) {
    return false;
  }
  const std::uint64_t table_bytes = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  if (header.e_shoff > file_size || table_bytes > file_size - header.e_shoff) return false;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_exact(fd, sections.data(), table_bytes, header.e_shoff)) return false;

  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_offset > file_size || names.sh_size > file_size - names.sh_offset ||
      names.sh_size > kMaxDirectoryBytes) {
    return false;
  }
  std::vector<char> name_table(names.sh_size + 1, '\0');
  if (!read_exact(fd, name_table.data(), names.sh_size, names.sh_offset)) return false;

  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= names.sh_size) continue;
    if (std::strcmp(name_table.data() + section.sh_name, kResourceSection) != 0) continue;
    if (section.sh_type == SHT_NOBITS || section.sh_offset > file_size ||
        section.sh_size > file_size - section.sh_offset || section.sh_size > kMaxDirectoryBytes) {
      return false;
    }
    out->resize(section.sh_size);
    return read_exact(fd, out->data(), section.sh_size, section.sh_offset);
  }
  return false;
}

}  // namespace

bool is_resource_directory(ResourceBytes directory) {
  const std::int64_t count = entry_count(directory);
  if (count < 0) return false;
  for (std::int64_t i = 0; i < count; ++i) {
    if (!entry_fits(directory, entry_at(directory, static_cast<std::size_t>(i)))) return false;
  }
  return true;
}

ResourceBytes find_resource(ResourceBytes directory, std::string_view type, std::uint32_t id) {
  const std::int64_t count = entry_count(directory);
  for (std::int64_t i = 0; i < count; ++i) {
    const Entry e = entry_at(directory, static_cast<std::size_t>(i));
    if (e.type != type || e.id != id) continue;
    if (!entry_fits(directory, e)) return {};
    return directory.subspan(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.size));
  }
  return {};
}

bool read_module_resources(const std::string& path, std::vector<std::uint8_t>* out) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            read_section(fd, static_cast<std::uint64_t>(info.st_size), out) &&
            is_resource_directory(*out);
  ::close(fd);
  if (!ok) out->clear();
  return ok;
}

}  // namespace QUENLO_PLATFORM_API
