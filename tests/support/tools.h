// The programs tests start (servers, proxies, X tools, setpriv ...), each installed by
// scripts/setup from a Debian package. A test that needs one fails when it is missing, naming
// the program and its package: the machine that runs the tests is set up by scripts/setup, so a
// missing program is a fault to mend, never a reason to pass by a test.
//
//   REQUIRE_TOOL("xdotool");                       // in a test body or a void function
//   const std::string nginx = support::tool_path("nginx");
//
// Every message about a missing program begins with kMissingToolMarker; scripts/test fails a
// run in which a skipped test carries it. Any thread may call these.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace support {

inline constexpr const char kMissingToolMarker[] = "QUENLO_MISSING_TOOL";

// The full path of `program`: looked for on PATH, in /usr/local/sbin, /usr/sbin and /sbin, and
// in the program's own folder when it lives outside them (squid's helpers). Empty when it is
// missing or is not one of the programs scripts/setup installs.
std::string tool_path(const std::string& program);

// Why `program` cannot be used: the marker, the program, and the Debian package scripts/setup
// installs it from (or that it is not one of those programs, which is a fault of the test).
std::string missing_tool_message(const std::string& program);

// Success when tool_path(`program`) finds it; otherwise a failure with missing_tool_message.
::testing::AssertionResult tool_installed(const std::string& program);

}  // namespace support

// Ends the current test (or void function) with a fatal failure when `program` is missing.
#define REQUIRE_TOOL(program)                                                               \
  if (const ::testing::AssertionResult quenlo_tool_ = ::support::tool_installed(program)) { \
  } else                                                                                    \
    GTEST_FAIL() << quenlo_tool_.message()
