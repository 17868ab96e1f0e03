// quenlo: the command-line host of the Quenlo download control.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/ErrorTable.h"

namespace {

int usage(const char* reason) {
  std::fprintf(stderr, "quenlo: %s\nusage: quenlo error CODE\n", reason);
  return 64;
}

bool parse_code(const char* text, long& out) {
  errno = 0;
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing command");
  const std::string command = argv[1];
  if (command == "error") {
    if (argc != 3) return usage("error takes one CODE");
    long code = 0;
    if (!parse_code(argv[2], code)) return usage("CODE must be an integer");
    const auto clamped = code < INT32_MIN || code > INT32_MAX ? -1 : static_cast<std::int32_t>(code);
    std::printf("%s\n", ErrorMessage(clamped).c_str());
    return 0;
  }
  return usage(("unknown command: " + command).c_str());
}
