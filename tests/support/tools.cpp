#include "support/tools.h"

#include <unistd.h>

#include "support/server_process.h"

namespace support {

namespace {

struct Tool {
  const char* program;
  const char* package;  // the Debian package scripts/setup installs
  const char* folder;   // where it lives when not on PATH or in an sbin folder; null if there
};

// Keep in step with scripts/setup's package list.
constexpr Tool kTools[] = {
    {"nginx", "nginx-light", nullptr},
    {"openssl", "openssl", nullptr},
    {"tinyproxy", "tinyproxy", nullptr},
    {"squid", "squid", nullptr},
    {"basic_ncsa_auth", "squid", "/usr/lib/squid"},
    {"apache2", "apache2", nullptr},
    {"htpasswd", "apache2-utils", nullptr},
    {"sqlite3", "sqlite3", nullptr},
    {"setpriv", "util-linux", nullptr},
    {"Xvfb", "xvfb", nullptr},
    {"import", "imagemagick", nullptr},
    {"convert", "imagemagick", nullptr},
    {"xdotool", "xdotool", nullptr},
};

const Tool* find_tool(const std::string& program) {
  for (const Tool& tool : kTools) {
    if (program == tool.program) return &tool;
  }
  return nullptr;
}

}  // namespace

std::string tool_path(const std::string& program) {
  const Tool* tool = find_tool(program);
  if (tool == nullptr) return {};
  std::string path = find_program(program);
  if (path.empty() && tool->folder != nullptr) {
    const std::string candidate = std::string(tool->folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) path = candidate;
  }
  return path;
}

std::string missing_tool_message(const std::string& program) {
  const Tool* tool = find_tool(program);
  if (tool == nullptr) {
    return std::string(kMissingToolMarker) + " " + program +
           ": not a program scripts/setup installs; add it to tests/support/tools.cpp and its "
           "Debian package to scripts/setup";
  }
  std::string places = "PATH, /usr/local/sbin, /usr/sbin, /sbin";
  if (tool->folder != nullptr) places += std::string(", ") + tool->folder;
  return std::string(kMissingToolMarker) + " " + program + ": not found on " + places +
         "; scripts/setup installs it (Debian package " + tool->package + ")";
}

::testing::AssertionResult tool_installed(const std::string& program) {
  if (!tool_path(program).empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << missing_tool_message(program);
}

}  // namespace support
