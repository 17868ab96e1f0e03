// A module file named by a registered type library, read as any file: its ELF section table,
// the resource section and the resource directory in it.
#include "platform/module/module_resources.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"

namespace {

void CheckDirectory(platform::ResourceBytes dir) {
  const bool valid = platform::is_resource_directory(dir);
  for (const auto type : {platform::kResDialog, platform::kResTypeLib, platform::kResVersion}) {
    for (std::uint32_t id = 0; id < 3; ++id) {
      const platform::ResourceBytes found = platform::find_resource(dir, type, id);
      if (found.empty()) continue;
      FUZZ_CHECK(found.data() >= dir.data() &&
                 found.data() + found.size() <= dir.data() + dir.size());
      FUZZ_CHECK(dir.size() >= 12);
    }
  }
  if (!valid) return;
  FUZZ_CHECK(dir.size() >= 12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckDirectory(platform::ResourceBytes(data, size));

  // The same bytes as a file: an ELF module, or anything else.
  static const int fd = ::memfd_create("module", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<std::uint8_t> out{1, 2, 3};
  if (!platform::read_module_resources(path, &out)) {
    FUZZ_CHECK(out.empty());
    return 0;
  }
  FUZZ_CHECK(out.size() <= size);
  FUZZ_CHECK(platform::is_resource_directory(out));
  CheckDirectory(out);
  return 0;
}
