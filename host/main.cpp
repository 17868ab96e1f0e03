// quenlo: the command-line host of the Quenlo download control.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/cli_args.h"
#include "host/commands.h"

// Parsing comes first and runs nothing; one command then runs, and its return value becomes the
// exit status.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string cwd;
  // With a null buffer getcwd allocates the string itself, hence the free below. When it fails,
  // cwd stays empty and parsing goes on with that.
  if (char* dir = ::getcwd(nullptr, 0); dir != nullptr) {
    cwd = dir;
    ::free(dir);
  }
  const host::Invocation inv = host::parse_arguments(args, cwd);
  if (!inv.error.empty()) {
    // Help and version are left out of the message, which then reads "quenlo: ... (see quenlo
    // --help)"; another command's name appears both before the error and in the hint.
    const bool has_command =
        inv.command != host::Command::help && inv.command != host::Command::version;
    std::fprintf(stderr, "quenlo%s%s: %s (see quenlo %s--help)\n", has_command ? " " : "",
                 has_command ? host::command_name(inv.command) : "", inv.error.c_str(),
                 has_command ? (std::string(host::command_name(inv.command)) + " ").c_str() : "");
    return host::kExitUsage;
  }
  // Tested before the switch, so asking for a command's help never runs it.
  if (inv.show_help) return host::run_help(inv.command);
  switch (inv.command) {
    case host::Command::get: return host::run_get(inv.get);
    case host::Command::resolve: return host::run_resolve(inv.url);
    case host::Command::records: return host::run_records(inv.records);
    case host::Command::error: return host::run_error(inv.code);
    case host::Command::register_module: return host::run_register(false);
    case host::Command::unregister_module: return host::run_register(true);
    case host::Command::face: return host::run_face(inv.face);
    case host::Command::version: return host::run_version();
    case host::Command::help: break;
  }
  return host::run_help(host::Command::help);
}
