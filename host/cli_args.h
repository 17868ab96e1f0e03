// Argument parsing and help texts of the `quenlo` command. Pure: no I/O, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

inline constexpr int kExitUsage = 64;  // EX_USAGE

enum class Command {
  help,
  version,
  get,
  resolve,
  records,
  error,
  register_module,
  unregister_module,
  face
};

struct GetArgs {
  std::string url;
  std::string dest;  // absolute, as the record stores it
  bool quiet = false;
  bool progress = false;  // draw the progress line even when standard error is no terminal
  std::optional<std::string> proxy;       // --proxy, as parse_proxy takes it
  std::optional<std::string> noproxy;     // --noproxy: hosts to reach directly
  std::optional<std::string> proxy_user;  // --proxy-user USER[:PASSWORD]
  std::optional<std::string> checksum;    // --checksum as the control takes it: "sha256=hex"
  std::string ca_file;  // --cacert, absolute; empty for the system's trust store alone
};

struct FaceArgs {
  std::int32_t width = 93;
  std::int32_t height = 93;
  std::string out;  // "-": standard output
};

struct RecordsArgs {
  std::optional<std::string> forget;  // --forget DEST, absolute as get makes it
  bool prune = false;                 // --prune
};

// A parsed command line: either a command with its arguments, help for one (show_help), or a
// usage error (`error` holds a one-line reason).
struct Invocation {
  Command command = Command::help;
  bool show_help = false;
  std::string error;
  GetArgs get;
  std::string url;        // resolve
  std::int32_t code = 0;  // error: the code, or -1 for one outside 32 bits
  FaceArgs face;
  RecordsArgs records;
};

// Parses argv[1..] (the command and its arguments). `cwd` makes a relative DEST absolute.
Invocation parse_arguments(const std::vector<std::string>& args, const std::string& cwd);

// The help text of `command` (Command::help: the overview of all commands), ending in a newline.
std::string help_text(Command command);

// The command's name as typed ("get", "register", ...); "quenlo" for Command::help.
const char* command_name(Command command);

// Checks "TYPE=HEX" (TYPE sha256, sha512, sha1 or md5, also spelt sha-256 and so on; HEX the
// digest's length in hex digits). On success `normal` holds "type=hex" in lower case and the
// result is empty; otherwise the reason.
std::string check_checksum(const std::string& text, std::string& normal);

// Checks that `url` is an http:// or https:// URL the control can fetch: a host (an IPv6
// address in closed brackets, or a name without brackets), a port from 1 to 65535 when one is
// written, no spaces or control characters. Returns the reason it is not, or empty when it is.
std::string check_url(const std::string& url);

// Checks that `path` names a readable file (not a directory) holding at least one PEM
// certificate, as --cacert wants it. Returns the reason it does not, or empty when it does.
// Reads the file; any thread.
std::string check_ca_file(const std::string& path);

}  // namespace host
