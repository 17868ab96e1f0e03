#include "host/cli_args.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>

#include "host/proxy_env.h"
#include "platform/os/ascii.h"

namespace host {
namespace {

struct CommandName {
  const char* name;
  Command command;
};

// Used for parsing, for "help NAME" and for command_name(). The help and version commands are
// absent, so a lookup by command falls back to the program's name for them.
constexpr CommandName kCommands[] = {
    {"get", Command::get},
    {"resolve", Command::resolve},
    {"records", Command::records},
    {"error", Command::error},
    {"register", Command::register_module},
    {"unregister", Command::unregister_module},
    {"face", Command::face},
};

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

using platform::ascii::has_space_or_control;
using platform::ascii::starts_with_no_case;

// Succeeds only when the whole text is one number in range. strtoll itself skips leading blanks
// and takes a '+', so a caller that wants plain digits must check that separately, as
// is_integer_text() does for CODE.
bool parse_long(const std::string& text, long long& out) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a failure here.
  errno = 0;
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' && errno != ERANGE;
}

// Splits a command's arguments into options (handled by `option`, which may take the next
// argument through `next`) and positionals; "--" ends the options. Returns a reason on error.
template <typename OptionFn>
std::string split_arguments(const std::vector<std::string>& args,
                            std::vector<std::string>& positionals, bool& help, OptionFn option) {
  bool options_done = false;
  // Starts at 1 because args[0] is the command itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" is a positional, which lets the face command take "-" as its
    // output.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (is_help(arg)) {
      // Parsing goes on after a help request, so a bad option later on still yields a reason along
      // with the flag.
      help = true;
      continue;
    }
    // The callback moves the loop's own index forward, so the value it takes is not read again as
    // an argument. It takes the next argument whatever it looks like, even with a leading '-'.
    std::string reason = option(arg, [&](std::string& value) {
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    });
    if (!reason.empty()) return reason;
  }
  return {};
}

// An optional '-' and one or more decimal digits.
bool is_integer_text(const std::string& text) {
  // Skips one '-' if present; "" and "-" then have no digits left and are refused, as is "+5".
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  if (start >= text.size()) return false;
  return text.find_first_not_of("0123456789", start) == std::string::npos;
}

std::string unknown_option(const std::string& arg) { return "unknown option " + arg; }

// Whether `arg` is option `name` with its value, given as "NAME VALUE" (taken through `next`)
// or "NAME=VALUE": -1 when `arg` is another option, 0 when no value follows, 1 with `value` set.
template <typename NextFn>
int option_value(const std::string& arg, const std::string& name, NextFn next, std::string& value) {
  // The exact name takes its value from the next argument. Otherwise '=' must follow the name
  // directly, so "--proxy-user=x" is not mistaken for "--proxy", where the next character is '-'.
  // "NAME=" counts as given, with an empty value that the caller must judge.
  if (arg == name) return next(value) ? 1 : 0;
  if (arg.size() <= name.size() || arg.compare(0, name.size(), name) != 0 ||
      arg[name.size()] != '=') {
    return -1;
  }
  value = arg.substr(name.size() + 1);
  return 1;
}

// The record finds a download again by its destination: a relative path would name another
// file when the command runs again elsewhere.
std::string absolute_dest(const std::string& dest, const std::string& cwd) {
  // Purely lexical: "../a//b" with the working directory /home/u becomes /home/a/b. The file need
  // not exist and symbolic links are not followed.
  std::filesystem::path path(dest);
  if (path.is_relative()) path = std::filesystem::path(cwd) / path;
  return path.lexically_normal().string();
}

void parse_get(const std::vector<std::string>& args, const std::string& cwd, Invocation& inv) {
  std::vector<std::string> positionals;
  inv.error = split_arguments(
      args, positionals, inv.show_help, [&](const std::string& arg, auto next) -> std::string {
        if (arg == "--quiet" || arg == "-q") {
          inv.get.quiet = true;
          return {};
        }
        if (arg == "--progress") {
          inv.get.progress = true;
          return {};
        }
        // Options with a value, as "--name VALUE" or "--name=VALUE".
        static const char* const kValued[] = {"--proxy", "--noproxy", "--proxy-user", "--checksum",
                                              "--cacert"};
        std::string name;
        std::string value;
        for (const char* option : kValued) {
          const int given = option_value(arg, option, next, value);
          if (given < 0) continue;
          name = option;
          if (given == 0) {
            return name + (name == "--proxy"        ? " needs HOST:PORT"
                           : name == "--noproxy"    ? " needs a list of hosts"
                           : name == "--proxy-user" ? " needs USER[:PASSWORD]"
                           : name == "--cacert"     ? " needs FILE"
                                                    : " needs TYPE=HEX");
          }
          break;
        }
        if (name.empty()) return unknown_option(arg);
        if (name == "--proxy") {
          ProxySetting setting;
          const std::string reason = parse_proxy(value, setting);
          if (!reason.empty()) {
            // The value is shown only when it holds no credentials.
            return "--proxy wants HOST:PORT or http://[USER[:PASSWORD]@]HOST[:PORT]: " + reason +
                   (value.find('@') == std::string::npos ? " in '" + value + "'" : "");
          }
          inv.get.proxy = value;
        } else if (name == "--noproxy") {
          inv.get.noproxy = value;
        } else if (name == "--proxy-user") {
          if (value.empty() || value[0] == ':') return "--proxy-user needs a user name";
          inv.get.proxy_user = value;
        } else if (name == "--cacert") {
          if (value.empty()) return "--cacert needs FILE";
          std::filesystem::path path(value);
          if (path.is_relative()) path = std::filesystem::path(cwd) / path;
          inv.get.ca_file = path.lexically_normal().string();
        } else {
          std::string normal;
          const std::string reason = check_checksum(value, normal);
          if (!reason.empty()) return "--checksum " + reason;
          inv.get.checksum = normal;
        }
        return {};
      });
  if (!inv.error.empty() || inv.show_help) return;
  if (positionals.size() < 2) {
    inv.error = positionals.empty() ? "missing URL and DEST" : "missing DEST";
    return;
  }
  if (positionals.size() > 2) {
    inv.error = "too many arguments";
    return;
  }
  inv.error = check_url(positionals[0]);
  if (!inv.error.empty()) return;
  inv.get.url = positionals[0];
  const std::string& dest = positionals[1];
  if (dest.find('\0') != std::string::npos) {
    inv.error = "DEST holds a zero byte";
    return;
  }
  // Judged as the path it names: "dir/", "." and "dir/.." all end in a directory.
  const std::string absolute = absolute_dest(dest, cwd);
  if (dest.empty() || absolute.back() == '/') {
    inv.error = "DEST must name a file, not a directory";
    return;
  }
  inv.get.dest = absolute;
}

void parse_records(const std::vector<std::string>& args, const std::string& cwd, Invocation& inv) {
  std::vector<std::string> positionals;
  inv.error = split_arguments(args, positionals, inv.show_help,
                              [&](const std::string& arg, auto next) -> std::string {
                                if (arg == "--prune") {
                                  inv.records.prune = true;
                                  return {};
                                }
                                std::string value;
                                const int given = option_value(arg, "--forget", next, value);
                                if (given < 0) return unknown_option(arg);
                                // An empty value is refused because joined to the working
                                // directory it would name that directory.
                                if (given == 0 || value.empty()) return "--forget needs DEST";
                                // Goes through the same normalization as the destination of a get,
                                // so both commands spell the same file alike.
                                inv.records.forget = absolute_dest(value, cwd);
                                return {};
                              });
  if (!inv.error.empty() || inv.show_help) return;
  if (!positionals.empty()) {
    inv.error = "takes no arguments";
  } else if (inv.records.forget && inv.records.prune) {
    // Reached only after all arguments are read, so the order of the two options does not matter.
    inv.error = "--forget and --prune go one at a time";
  }
}

void parse_face(const std::vector<std::string>& args, Invocation& inv) {
  std::vector<std::string> positionals;
  inv.error = split_arguments(
      args, positionals, inv.show_help, [&](const std::string& arg, auto next) -> std::string {
        std::string value;
        const int given = option_value(arg, "--size", next, value);
        if (given < 0) return unknown_option(arg);
        if (given == 0) return "--size needs WxH";
        // Splits at the first 'x' or 'X': "640x480" gives 640 and 480. In "1x2x3" the second part
        // is "2x3", which parse_long() rejects because it is not a number to its end.
        const auto x = value.find_first_of("xX");
        long long w = 0;
        long long h = 0;
        if (x == std::string::npos || !parse_long(value.substr(0, x), w) ||
            !parse_long(value.substr(x + 1), h) || w < 1 || h < 1 || w > 4096 || h > 4096) {
          return "--size wants WxH with sides from 1 to 4096, not '" + value + "'";
        }
        // The range check above keeps both sides within 1 to 4096, so narrowing to 32 bits loses
        // nothing. Without the option the fields keep the defaults of the Invocation.
        inv.face.width = static_cast<std::int32_t>(w);
        inv.face.height = static_cast<std::int32_t>(h);
        return {};
      });
  if (!inv.error.empty() || inv.show_help) return;
  if (positionals.size() != 1) {
    inv.error = positionals.empty() ? "missing OUT.bmp" : "too many arguments";
    return;
  }
  inv.face.out = positionals[0];
}

// Commands with positionals only (a leading '-' followed by a digit is a number, not an option).
void parse_plain(const std::vector<std::string>& args, std::size_t wanted, const char* what,
                 std::vector<std::string>& positionals, Invocation& inv) {
  // Collects positionals and then compares their number with the one wanted. On success the caller
  // may index up to that number, but must first check that neither an error nor the help flag is
  // set, since those paths return early or leave fewer entries.
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Lets "error -5" pass -5 as a value, while "-x" is reported as an unknown option.
    const bool number = arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && is_help(arg)) {
      // Unlike split_arguments(), a help request ends the parsing here, so later arguments are not
      // looked at.
      inv.show_help = true;
      return;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-' && !number) {
      inv.error = unknown_option(arg);
      return;
    } else {
      positionals.push_back(arg);
    }
  }
  if (positionals.size() < wanted) {
    inv.error = std::string("missing ") + what;
  } else if (positionals.size() > wanted) {
    inv.error = wanted == 0 ? std::string("takes no arguments") : "too many arguments";
  }
}

}  // namespace

// Accepts a type in either spelling and any letter case, and returns a reason or, on success, an
// empty string. "SHA-1=" followed by 40 hex digits becomes "sha1=" and the same digits in lower
// case; the output is left untouched on failure.
std::string check_checksum(const std::string& text, std::string& normal) {
  static const struct {
    const char* name;
    const char* spelt;  // as aria2c spells it
    std::size_t digits;
  } kTypes[] = {{"sha256", "sha-256", 64},
                {"sha512", "sha-512", 128},
                {"sha1", "sha-1", 40},
                {"md5", "md5", 32}};
  const auto equals = text.find('=');
  if (equals == std::string::npos) return "wants TYPE=HEX, such as sha256=<64 hex digits>";
  std::string type = text.substr(0, equals);
  // In ASCII a capital and its small letter are 32 apart ('A' is 65, 'a' is 97), so this does not
  // depend on the locale.
  for (char& c : type) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  std::string hex = text.substr(equals + 1);
  for (const auto& t : kTypes) {
    if (type != t.name && type != t.spelt) continue;
    // The digit count is fixed by the type, two per byte of digest, so a shortened or mistyped
    // value is caught before a download starts.
    if (hex.size() != t.digits ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return std::string(t.name) + " wants " + std::to_string(t.digits) + " hex digits";
    }
    for (char& c : hex) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    normal = std::string(t.name) + "=" + hex;
    return {};
  }
  // The type is quoted back only when it is free of spaces and control characters, which would
  // garble the message.
  if (has_space_or_control(type)) return "wants TYPE sha256, sha512, sha1 or md5";
  return "wants TYPE sha256, sha512, sha1 or md5, not '" + type + "'";
}

std::string check_url(const std::string& url) {
  const bool secure = starts_with_no_case(url, "https://");
  if (!secure && !starts_with_no_case(url, "http://")) {
    return "URL must begin with http:// or https://";
  }
  if (has_space_or_control(url)) return "URL holds a space or a control character";
  const std::string rest = url.substr(secure ? 8 : 7);
  const auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    authority.erase(0, at + 1);
  }
  if (authority.empty() || authority[0] == ':') return "URL has no host";
  std::string port;
  bool has_port = false;
  if (authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return "URL has an unclosed '[' in its host";
    const std::string address = authority.substr(1, close - 1);
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
      return "URL host in brackets is no IPv6 address";
    }
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return "URL has something other than ':PORT' after ']'";
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
    if (authority.find_first_of("[]") != std::string::npos) {
      return "URL host holds a bracket outside an IPv6 address";
    }
    has_port = true;
    port = authority.substr(colon + 1);
  } else if (authority.find_first_of("[]") != std::string::npos) {
    return "URL host holds a bracket outside an IPv6 address";
  }
  // An empty port means the scheme's own, as URLs allow.
  if (has_port && !port.empty()) {
    const platform::ascii::Decimal d = platform::ascii::read_decimal(port, 65535);
    if (d.length != port.size() || d.overflow || d.value < 1) {
      return "URL port must be a number from 1 to 65535, not '" + port + "'";
    }
  }
  return {};
}

std::string check_ca_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return "--cacert cannot read " + path + ": " + std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode))
    return "--cacert " + path + " is a directory, not a file of PEM certificates";
  std::ifstream file(path, std::ios::binary);
  if (!file) return "--cacert cannot read " + path + ": " + std::strerror(errno);
  // The armour of a certificate is enough here; TLS judges what it holds. A bundle is read
  // in pieces, keeping the end of each so that a marker across two pieces is still seen.
  static constexpr std::string_view kMarkers[] = {"-----BEGIN CERTIFICATE-----",
                                                  "-----BEGIN TRUSTED CERTIFICATE-----",
                                                  "-----BEGIN X509 CERTIFICATE-----"};
  std::string window;
  char buffer[64 * 1024];
  while (file) {
    file.read(buffer, sizeof buffer);
    window.append(buffer, static_cast<std::size_t>(file.gcount()));
    for (std::string_view marker : kMarkers) {
      if (window.find(marker) != std::string::npos) return {};
    }
    if (window.size() > 64) window.erase(0, window.size() - 64);
  }
  if (file.bad()) return "--cacert cannot read " + path + ": " + std::strerror(errno);
  return "--cacert " + path + " holds no PEM certificate";
}

// Expects the arguments without the program's name, so args[0] is the command. The caller should
// look at error and show_help before using the other fields, which may be partly filled.
Invocation parse_arguments(const std::vector<std::string>& args, const std::string& cwd) {
  Invocation inv;
  if (args.empty()) {
    inv.error = "missing command";
    return inv;
  }
  if (args[0] == "--version" || args[0] == "-V") {
    inv.command = Command::version;
    if (args.size() > 1) inv.error = "--version takes no arguments";
    return inv;
  }
  if (is_help(args[0]) || args[0] == "help") {
    inv.show_help = true;
    // "help get" selects the text for get; a name not in the table leaves the command at its
    // default, and no error is raised.
    if (args.size() > 1) {
      for (const auto& c : kCommands) {
        if (args[1] == c.name) inv.command = c.command;
      }
    }
    return inv;
  }
  bool known = false;
  for (const auto& c : kCommands) {
    if (args[0] == c.name) {
      inv.command = c.command;
      known = true;
    }
  }
  if (!known) {
    inv.error = "unknown command '" + args[0] + "'";
    return inv;
  }
  std::vector<std::string> positionals;
  switch (inv.command) {
    case Command::get: parse_get(args, cwd, inv); break;
    case Command::face: parse_face(args, inv); break;
    case Command::resolve:
      parse_plain(args, 1, "URL", positionals, inv);
      // Only here is a single positional certain to exist, so indexing the list is valid. The URL
      // is stored even when the check fails, with the reason in error.
      if (inv.error.empty() && !inv.show_help) {
        inv.error = check_url(positionals[0]);
        inv.url = positionals[0];
      }
      break;
    case Command::error:
      parse_plain(args, 1, "CODE", positionals, inv);
      if (inv.error.empty() && !inv.show_help) {
        const std::string& text = positionals[0];
        long long code = 0;
        // Text that is not an integer is a usage error, while an integer that is too large is not:
        // 3000000000 fits a long long but exceeds 2147483647, so it becomes -1.
        if (!is_integer_text(text)) {
          inv.error = "CODE must be an integer, not '" + text + "'";
        } else if (!parse_long(text, code) || code < std::numeric_limits<std::int32_t>::min() ||
                   code > std::numeric_limits<std::int32_t>::max()) {
          inv.code = -1;  // an integer beyond every code still has an answer: no such code
        } else {
          inv.code = static_cast<std::int32_t>(code);
        }
      }
      break;
    case Command::records: parse_records(args, cwd, inv); break;
    case Command::register_module:
    // With none wanted there can be no missing argument, so the empty description is never
    // printed.
    case Command::unregister_module: parse_plain(args, 0, "", positionals, inv); break;
    // The table does not lead here, as both were answered before the lookup; the cases keep the
    // switch complete.
    case Command::help:
    case Command::version: break;
  }
  return inv;
}

const char* command_name(Command command) {
  for (const auto& c : kCommands) {
    if (c.command == command) return c.name;
  }
  return "quenlo";
}

std::string help_text(Command command) {
  switch (command) {
    case Command::get:
      return "usage: quenlo get [OPTIONS] URL DEST\n"
             "Downloads the http:// or https:// URL into the file DEST over five connections. An\n"
             "existing DEST is overwritten. Running the same command again after an interruption\n"
             "resumes where it stopped.\n"
             "  --proxy PROXY          connect through this HTTP proxy (CONNECT tunnel): "
             "HOST:PORT\n"
             "                         or http://[USER[:PASSWORD]@]HOST[:PORT] (port 1080 when\n"
             "                         not given)\n"
             "  --noproxy LIST         reach these hosts directly (as no_proxy; \"*\": all)\n"
             "  --proxy-user USER[:PASSWORD]\n"
             "                         authenticate to the proxy; without PASSWORD it is asked\n"
             "                         for on the terminal, not echoed\n"
             "  --checksum TYPE=HEX    verify the file before success: TYPE sha256, sha512, sha1\n"
             "                         or md5; a mismatch exits 9\n"
             "  --cacert FILE          trust the CA certificates of this PEM file for https,\n"
             "                         besides the system's store\n"
             "  -q, --quiet            print only the outcome, no progress line\n"
             "  --progress             draw the progress line even when standard error is no\n"
             "                         terminal\n"
             "Without --proxy the environment names the proxy as curl reads it: http_proxy for\n"
             "http:// URLs (never HTTP_PROXY), https_proxy or HTTPS_PROXY for https://, then\n"
             "all_proxy or ALL_PROXY; no_proxy or NO_PROXY (host suffixes, addresses, networks,\n"
             "HOST:PORT, \"*\") exempts hosts, from --proxy too.\n"
             "The progress line goes to standard error when it is a terminal; the outcome\n"
             "(\"Success: DEST ...\") to standard output; on failure \"quenlo: MESSAGE: DETAIL\"\n"
             "to standard error.\n"
             "Ctrl-C stops the download (exit 3, \"Force Quit\"); its record stays for a resume,\n"
             "except for a server that gives no size: that download starts afresh.\n"
             "Exit status:\n"
             "  0        the file is complete\n"
             "  1 to 7   the download's error code (see quenlo error CODE): 1 connection failed,\n"
             "           2 record unreadable, 3 stopped, 4 out of memory, 5 file cannot be\n"
             "           opened, 6 file cannot be created, 7 the transfer ended short\n"
             "  9        the file does not match its checksum\n"
             "  10       a download setting cannot be used\n"
             "  64       a usage error\n"
             "  70       the control cannot be created or did not answer as a control does\n"
             "  74       an input or output error of the command itself\n";
    case Command::resolve:
      return "usage: quenlo resolve URL\n"
             "Follows the redirects of the URL and prints the address that serves the\n"
             "file. Exit status: 0 printed, 1 no address answered with the file (the reason goes\n"
             "to standard error), 64 a usage error, 70 no control, 74 the output cannot be\n"
             "written.\n";
    case Command::records:
      return "usage: quenlo records [--forget DEST | --prune]\n"
             "Prints the download records (HKEY_CURRENT_USER\\Software\\Kovo) in registry export\n"
             "text.\n"
             "  --forget DEST  remove the records of downloads into DEST (a later get of DEST\n"
             "                 starts from byte 0)\n"
             "  --prune        remove the records that can never resume: their destination is\n"
             "                 gone, or their download failed before any byte\n"
             "Each removed record is printed: \"removed KEY: DEST (URL): REASON\".\n"
             "Exit status: 0 done, 64 a usage error, 74 the store cannot be read or changed, or\n"
             "the output cannot be written.\n";
    case Command::error:
      return "usage: quenlo error CODE\n"
             "Prints the message of a download error code. Exit status: 0 printed, 64 a usage\n"
             "error, 70 no control, 74 the output cannot be written.\n";
    case Command::register_module:
      return "usage: quenlo register\n"
             "Registers the control and its type library (the module beside this command).\n"
             "Exit status: 0 registered, 64 a usage error, 70 it cannot be registered.\n";
    case Command::unregister_module:
      return "usage: quenlo unregister\n"
             "Unregisters the control and its type library.\n"
             "Exit status: 0 unregistered, 64 a usage error, 70 it cannot be unregistered.\n";
    case Command::face:
      return "usage: quenlo face [--size WxH] OUT.bmp\n"
             "Draws the control's face into a WxH image (93x93 when not given) and saves it as\n"
             "a 24-bit BMP file; OUT.bmp \"-\" writes it to standard output. Exit status: 0\n"
             "written, 64 a usage error, 70 no control, 74 the image cannot be written.\n";
    case Command::help:
    case Command::version: break;
  }
  return "usage: quenlo COMMAND [ARGS]\n"
         "  get [OPTIONS] URL DEST     download URL to DEST; resumes an unfinished one\n"
         "  resolve URL                print the address after redirects\n"
         "  records [--forget DEST | --prune]\n"
         "                             list the download records, or remove some\n"
         "  error CODE                 print the message of an error code\n"
         "  register | unregister      register or unregister the control\n"
         "  face [--size WxH] OUT.bmp  draw the control's face into an image\n"
         "quenlo COMMAND --help shows the help of one command; quenlo --version the version.\n"
         "Exit status: 0 success, 1 to 7 and 9 a download's error code, 64 a usage error,\n"
         "70 the control cannot be created, 74 an input or output error.\n";
}

}  // namespace host
