// Argument parsing of the `quenlo` command.
#include "host/cli_args.h"

#include <gtest/gtest.h>

namespace {

// Resolves against a fixed working directory, so the absolute paths expected below do not depend
// on where the test binary runs. The arguments leave out the program's name: the first one is the
// command word.
host::Invocation parse(const std::vector<std::string>& args) {
  return host::parse_arguments(args, "/work/dir");
}

// Each row mixes the options in differently, between URL and DEST too, and writes values both as
// "--proxy V" and "--proxy=V", yet all must end with the same URL and DEST. An option's value
// mistaken for an operand would shift those two and show up at once.
TEST(CliArgs, GetTakesOptionsAnywhereBeforeItsOperands) {
  const struct {
    std::vector<std::string> args;
    bool quiet;
    const char* proxy;  // null: no --proxy
  } cases[] = {
      {{"get", "http://h/f", "/tmp/f"}, false, nullptr},
      {{"get", "--quiet", "http://h/f", "/tmp/f"}, true, nullptr},
      {{"get", "http://h/f", "-q", "/tmp/f"}, true, nullptr},
      {{"get", "--proxy", "127.0.0.1:3128", "http://h/f", "/tmp/f"}, false, "127.0.0.1:3128"},
      {{"get", "--proxy=proxy.local:8080", "-q", "http://h/f", "/tmp/f"}, true, "proxy.local:8080"},
      {{"get", "--proxy", "[::1]:3128", "http://h/f", "/tmp/f"}, false, "[::1]:3128"},
      {{"get", "--proxy", "http://u:p@proxy:3128/", "http://h/f", "/tmp/f"},
       false,
       "http://u:p@proxy:3128/"},
  };
  for (const auto& c : cases) {
    const host::Invocation inv = parse(c.args);
    // Stops at the first refused row, as the other fields say nothing useful after an error. Using
    // args[1] as the label needs at least two arguments in every row.
    ASSERT_EQ(inv.error, "") << c.args[1];
    EXPECT_EQ(inv.command, host::Command::get);
    EXPECT_EQ(inv.get.url, "http://h/f");
    EXPECT_EQ(inv.get.dest, "/tmp/f");
    EXPECT_EQ(inv.get.quiet, c.quiet);
    // Both sides turn "no proxy" into the same word, because a null pointer must not become a
    // std::string. A given proxy is compared as typed: brackets, credentials and the trailing
    // slash stay.
    EXPECT_EQ(inv.get.proxy.value_or("(none)"), c.proxy != nullptr ? c.proxy : "(none)");
  }
}

TEST(CliArgs, GetOptionsWithValues) {
  const host::Invocation inv =
      parse({"get", "--noproxy", "a.test,b.test", "--proxy-user=alice:s3cret", "--checksum",
             "SHA-256=" + std::string(64, 'A'), "--progress", "http://h/f", "/tmp/f"});
  ASSERT_EQ(inv.error, "");
  // value_or("") lets an option that was never stored fail as a plain text mismatch, without
  // reading an empty optional.
  EXPECT_EQ(inv.get.noproxy.value_or(""), "a.test,b.test");
  EXPECT_EQ(inv.get.proxy_user.value_or(""), "alice:s3cret");
  // As the control takes it: the type's short name, the digits in lower case.
  EXPECT_EQ(inv.get.checksum.value_or(""), "sha256=" + std::string(64, 'a'));
  EXPECT_TRUE(inv.get.progress);
}

// check_checksum returns the reason for a refusal, empty when the text is accepted, and writes the
// normal form into its second argument. The digit count follows from the hash size at four bits a
// digit: 256 / 4 = 64 for sha256, 128 for sha512, 160 / 4 = 40 for sha1 and 32 for md5. The
// refused rows miss by one digit either way, hold a "g" at the right length, or pair md5 with the
// length of sha256.
TEST(CliArgs, ChecksumTypesAndLengths) {
  const struct {
    std::string text;
    const char* normal;  // null: a usage error
  } cases[] = {
      {"sha256=" + std::string(64, 'f'), "sha256"},
      {"sha512=" + std::string(128, '0'), "sha512"},
      {"sha-512=" + std::string(128, '0'), "sha512"},
      {"sha1=" + std::string(40, '9'), "sha1"},
      {"SHA-1=" + std::string(40, '9'), "sha1"},
      {"md5=" + std::string(32, 'c'), "md5"},
      {"sha256=" + std::string(63, 'f'), nullptr},
      {"sha256=" + std::string(65, 'f'), nullptr},
      {"sha256=" + std::string(63, 'f') + "g", nullptr},
      {"md5=" + std::string(64, 'c'), nullptr},
      {"crc32=0badf00d", nullptr},
      {"sha256", nullptr},
      {"=" + std::string(64, 'f'), nullptr},
  };
  for (const auto& c : cases) {
    std::string normal;
    const std::string reason = host::check_checksum(c.text, normal);
    // A refused text only has to give some reason here; the exact wording of two of them is pinned
    // in UsageErrorsGiveAOneLineReason. What `normal` holds after a refusal is not looked at.
    if (c.normal == nullptr) {
      EXPECT_NE(reason, "") << c.text;
      continue;
    }
    EXPECT_EQ(reason, "") << c.text;
    // Compares just the part before '=': "sha-512=000..." must become "sha512=000...", where find
    // gives 6 and substr keeps "sha512". Were there no '=', the whole text would be compared and
    // the row would fail.
    EXPECT_EQ(normal.substr(0, normal.find('=')), c.normal) << c.text;
  }
}

TEST(CliArgs, GetTakesHttpsAndACaFile) {
  const host::Invocation inv =
      parse({"get", "--cacert", "certs/ca.pem", "https://[::1]:8443/f", "/tmp/f"});
  ASSERT_EQ(inv.error, "");
  EXPECT_EQ(inv.get.url, "https://[::1]:8443/f");
  // A relative CA file is joined to the working directory, while an absolute one, as in the next
  // check, stays as it is. Without the option the field is empty.
  EXPECT_EQ(inv.get.ca_file, "/work/dir/certs/ca.pem");
  EXPECT_EQ(parse({"get", "--cacert=/etc/ca.pem", "HTTPS://h/f", "a"}).get.ca_file, "/etc/ca.pem");
  EXPECT_EQ(parse({"get", "https://h/f", "a"}).get.ca_file, "");
}

TEST(CliArgs, GetMakesARelativeDestinationAbsolute) {
  // The record finds a download again by its destination, whatever the directory.
  EXPECT_EQ(parse({"get", "http://h/f", "out.bin"}).get.dest, "/work/dir/out.bin");
  // The path is normalised as well as joined: in /work/dir/../x/./out.bin the ".." takes away
  // "dir" and the "." drops out. Otherwise two spellings of one destination would count as two
  // downloads.
  EXPECT_EQ(parse({"get", "http://h/f", "../x/./out.bin"}).get.dest, "/work/x/out.bin");
  // "--" ends the options, so a name with a leading dash is taken as DEST and not refused as an
  // unknown option.
  EXPECT_EQ(parse({"get", "http://h/f", "--", "-odd-name"}).get.dest, "/work/dir/-odd-name");
}

TEST(CliArgs, UsageErrorsGiveAOneLineReason) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{}, "missing command"},
      {{"fetch"}, "unknown command 'fetch'"},
      {{"get"}, "missing URL and DEST"},
      {{"get", "http://h/f"}, "missing DEST"},
      {{"get", "http://h/f", "a", "b"}, "too many arguments"},
      {{"get", "--speed", "http://h/f", "a"}, "unknown option --speed"},
      {{"get", "--proxy"}, "--proxy needs HOST:PORT"},
      {{"get", "--proxy", "host", "http://h/f", "a"},
       "--proxy wants HOST:PORT or http://[USER[:PASSWORD]@]HOST[:PORT]: wants HOST:PORT or "
       "http://HOST:PORT in 'host'"},
      {{"get", "--proxy=h:0", "http://h/f", "a"},
       "--proxy wants HOST:PORT or http://[USER[:PASSWORD]@]HOST[:PORT]: the port must be from 1 "
       "to 65535 in 'h:0'"},
      {{"get", "--proxy=h:65536", "http://h/f", "a"},
       "--proxy wants HOST:PORT or http://[USER[:PASSWORD]@]HOST[:PORT]: the port must be from 1 "
       "to 65535 in 'h:65536'"},
      {{"get", "--proxy=:80", "http://h/f", "a"},
       "--proxy wants HOST:PORT or http://[USER[:PASSWORD]@]HOST[:PORT]: no proxy host in ':80'"},
      // A value with credentials is never repeated: it holds a password.
      {{"get", "--proxy=http://u:secret@h:0", "http://h/f", "a"},
       "--proxy wants HOST:PORT or http://[USER[:PASSWORD]@]HOST[:PORT]: the port must be from 1 "
       "to 65535"},
      {{"get", "--proxy=socks5://h:1080", "http://h/f", "a"},
       "--proxy wants HOST:PORT or http://[USER[:PASSWORD]@]HOST[:PORT]: only http:// proxies are "
       "supported, not socks5:// in 'socks5://h:1080'"},
      {{"get", "--proxy-user", ":pw", "http://h/f", "a"}, "--proxy-user needs a user name"},
      {{"get", "--noproxy"}, "--noproxy needs a list of hosts"},
      {{"get", "--checksum", "sha256=12", "http://h/f", "a"},
       "--checksum sha256 wants 64 hex digits"},
      {{"get", "--checksum=crc=1", "http://h/f", "a"},
       "--checksum wants TYPE sha256, sha512, sha1 or md5, not 'crc'"},
      {{"get", "ftp://h/f", "a"}, "URL must begin with http:// or https://"},
      {{"get", "https:///f", "a"}, "URL has no host"},
      {{"get", "--cacert"}, "--cacert needs FILE"},
      {{"get", "--cacert=", "http://h/f", "a"}, "--cacert needs FILE"},
      {{"get", "http:///f", "a"}, "URL has no host"},
      {{"get", "http://h:99999/f", "a"}, "URL port must be a number from 1 to 65535, not '99999'"},
      {{"get", "http://h:0/f", "a"}, "URL port must be a number from 1 to 65535, not '0'"},
      {{"get", "http://h:-1/f", "a"}, "URL port must be a number from 1 to 65535, not '-1'"},
      {{"get", "http://u:pw@h:80:80/f", "a"},
       "URL port must be a number from 1 to 65535, not '80:80'"},
      {{"get", "http://[::1:8080/f", "a"}, "URL has an unclosed '[' in its host"},
      {{"get", "http://[::1]x/f", "a"}, "URL has something other than ':PORT' after ']'"},
      {{"get", "http://[not-v6]/f", "a"}, "URL host in brackets is no IPv6 address"},
      {{"resolve", "https://h:65536"}, "URL port must be a number from 1 to 65535, not '65536'"},
      {{"get", "http://h/a b", "a"}, "URL holds a space or a control character"},
      {{"get", "http://h/a\r\nX-Injected: 1", "a"}, "URL holds a space or a control character"},
      {{"get", "http://h/f", "dir/"}, "DEST must name a file, not a directory"},
      // Judged as the path it names: these end in a directory too.
      {{"get", "http://h/f", "dir/.."}, "DEST must name a file, not a directory"},
      {{"get", "http://h/f", "dir/."}, "DEST must name a file, not a directory"},
      {{"get", "http://h/f", "/.."}, "DEST must name a file, not a directory"},
      {{"resolve"}, "missing URL"},
      {{"resolve", "h/f"}, "URL must begin with http:// or https://"},
      {{"records", "x"}, "takes no arguments"},
      {{"error"}, "missing CODE"},
      {{"error", "x7"}, "CODE must be an integer, not 'x7'"},
      {{"error", "1", "2"}, "too many arguments"},
      {{"register", "--force"}, "unknown option --force"},
      {{"face"}, "missing OUT.bmp"},
      {{"face", "--size", "0x5", "o.bmp"}, "--size wants WxH with sides from 1 to 4096, not '0x5'"},
      {{"face", "--size=12", "o.bmp"}, "--size wants WxH with sides from 1 to 4096, not '12'"},
  };
  for (const auto& c : cases) {
    const host::Invocation inv = parse(c.args);
    EXPECT_EQ(inv.error, c.reason) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_FALSE(inv.show_help);
  }
}

TEST(CliArgs, UrlsWithUsablePortsAndHostsPass) {
  for (const char* url :
       {"http://h:1/f", "http://h:65535/f", "http://h:/f", "https://u:p@h:8443", "http://[::1]/f",
        "http://[::1]:8080/f", "http://h?q", "http://h#frag", "http://user@h:80@x/f"}) {
    EXPECT_EQ(host::check_url(url), "") << url;
  }
}

// A number too large for 32 bits is no usage error: it becomes -1, a code without a message. It is
// neither wrapped nor clamped: 2147483647 is kept, but 2147483648 gives -1, where wrapping would
// give -2147483648. The negative rows also show that a leading dash followed by digits is read as
// CODE, not as an option.
TEST(CliArgs, ErrorCodesBeyondThirtyTwoBitsHaveNoSuchCode) {
  const struct {
    const char* text;
    std::int32_t code;
  } cases[] = {{"0", 0},
               {"7", 7},
               {"-1", -1},
               {"2147483647", 2147483647},
               {"2147483648", -1},
               {"99999999999999999999999", -1},
               {"-99999999999", -1}};
  for (const auto& c : cases) {
    const host::Invocation inv = parse({"error", c.text});
    ASSERT_EQ(inv.error, "") << c.text;
    EXPECT_EQ(inv.code, c.code) << c.text;
  }
}

// Help wins over the check for operands: "get --help" has neither URL nor DEST and still must give
// no error.
TEST(CliArgs, HelpForEveryCommand) {
  for (const char* name :
       {"get", "resolve", "records", "error", "register", "unregister", "face"}) {
    const host::Invocation inv = parse({name, "--help"});
    EXPECT_TRUE(inv.show_help) << name;
    EXPECT_EQ(inv.error, "") << name;
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the usage line of this very command.
    EXPECT_EQ(host::help_text(inv.command).rfind(std::string("usage: quenlo ") + name, 0), 0u)
        << name;
    // "help NAME" and "NAME --help" must select the same command, since the help text is looked up
    // by it.
    EXPECT_EQ(parse({"help", name}).command, inv.command);
  }
  EXPECT_TRUE(parse({"--help"}).show_help);
  EXPECT_EQ(parse({"-h"}).command, host::Command::help);
}

TEST(CliArgs, FaceSize) {
  const host::Invocation inv = parse({"face", "--size", "200x50", "o.bmp"});
  ASSERT_EQ(inv.error, "");
  EXPECT_EQ(inv.face.width, 200);
  EXPECT_EQ(inv.face.height, 50);
  // OUT.bmp stays as typed, unlike the destination and the CA file of `get`, which are made
  // absolute.
  EXPECT_EQ(inv.face.out, "o.bmp");
  // Without --size the width is 93, that of the face bitmap itself, so the default draws it
  // unscaled.
  EXPECT_EQ(parse({"face", "o.bmp"}).face.width, 93);
}

}  // namespace
