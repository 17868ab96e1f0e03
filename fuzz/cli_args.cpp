// The command line of `quenlo`: NUL-separated arguments (the command and what follows it).
#include "host/cli_args.h"

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/proxy_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::vector<std::string> args;
  while (!input.empty() && args.size() < 16) args.emplace_back(input.text('\0'));
  const std::string cwd = "/work/dir";
  const host::Invocation inv = host::parse_arguments(args, cwd);
  if (!inv.error.empty() || inv.show_help) return 0;
  FUZZ_CHECK(!args.empty());
  switch (inv.command) {
    case host::Command::get: {
      const host::GetArgs& get = inv.get;
      FUZZ_CHECK(host::check_url(get.url).empty());
      FUZZ_CHECK(!get.dest.empty() && get.dest.front() == '/');
      // DEST names a file: the path ends in a name, never in a directory.
      FUZZ_CHECK(get.dest.back() != '/');
      const std::string name = get.dest.substr(get.dest.rfind('/') + 1);
      FUZZ_CHECK(name != "." && name != "..");
      FUZZ_CHECK(get.dest.find('\0') == std::string::npos);
      if (get.checksum) {
        // Stored in its normal form, which the check takes as it is.
        std::string normal;
        FUZZ_CHECK(host::check_checksum(*get.checksum, normal).empty());
        FUZZ_CHECK(normal == *get.checksum);
      }
      if (get.proxy) {
        host::ProxySetting setting;
        FUZZ_CHECK(host::parse_proxy(*get.proxy, setting).empty());
      }
      if (get.proxy_user) FUZZ_CHECK(!get.proxy_user->empty() && get.proxy_user->front() != ':');
      if (!get.ca_file.empty()) FUZZ_CHECK(get.ca_file.front() == '/');
      break;
    }
    case host::Command::face:
      FUZZ_CHECK(inv.face.width >= 1 && inv.face.width <= 4096);
      FUZZ_CHECK(inv.face.height >= 1 && inv.face.height <= 4096);
      break;
    case host::Command::records:
      FUZZ_CHECK(!(inv.records.forget && inv.records.prune));
      if (inv.records.forget) FUZZ_CHECK(inv.records.forget->front() == '/');
      break;
    default: break;
  }
  // Help for every command, and the overview, is there and ends its line.
  const std::string help = host::help_text(inv.command);
  FUZZ_CHECK(!help.empty() && help.back() == '\n');
  return 0;
}
