#include "resources/Resources.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>

#include "platform/module/resource_text.h"

extern "C" {
extern const std::uint8_t quenlo_resources_begin[];
extern const std::uint8_t quenlo_resources_end[];
}

namespace resources {

namespace {

std::string absolute_path(const char* path) {
  char resolved[PATH_MAX];
  if (path == nullptr || ::realpath(path, resolved) == nullptr) return {};
  return resolved;
}

}  // namespace

platform::ResourceBytes directory() {
  return {quenlo_resources_begin,
          static_cast<std::size_t>(quenlo_resources_end - quenlo_resources_begin)};
}

platform::ResourceBytes find(std::string_view type, std::uint32_t id) {
  return platform::find_resource(directory(), type, id);
}

std::string load_string(std::uint32_t id) {
  static const std::map<std::uint32_t, std::string> table = [] {
    std::map<std::uint32_t, std::string> parsed;
    std::string error;
    if (!platform::parse_string_table(
            platform::as_text(find(platform::kResStringTable, IDR_STRINGTABLE)), &parsed, &error)) {
      parsed.clear();
    }
    return parsed;
  }();
  const auto it = table.find(id);
  return it == table.end() ? std::string() : it->second;
}

const std::string& module_path() {
  static const std::string path = [] {
    // The file holding this module's resources: a shared module, or the program it is linked
    // into (whose link map has no name).
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(quenlo_resources_begin, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) !=
            0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
      return absolute_path(map->l_name);
    }
    return absolute_path("/proc/self/exe");
  }();
  return path;
}

}  // namespace resources
