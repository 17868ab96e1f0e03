// The seams through which tests and benchmarks put faults and stand-ins into the platform, all
// in one place. Each acts on the whole process and stays until it is set back. The product never
// calls one: no product folder may include this header (scripts/check-layers), and
// scripts/check-install checks that the control module and the commands reference none.
//
// Each seam is defined beside the state it changes, in its service's source (clock.cpp,
// socket.cpp, byte_stream.cpp, registry.cpp, typelib.cpp, class_registry.cpp).
//
// Faults of files come through interfaces of the product, not through a seam: a control writes
// its downloads through a platform::FileSystem (platform/os/file.h) that a host or a test gives
// it (CQuenloCtrl::SetFileSystem; tests use support::FaultFileSystem), and the store's database
// goes through SQLite's file layer, which tests replace through SQLite's own registration
// (support/sqlite_fault_vfs.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quenlo/export.h"

namespace platform {
namespace testing QUENLO_PLATFORM_API {

// --- Clock (platform/os/clock.h) ---

// Runs the clock `factor` times faster (0 counts as 1): a wait or sleep of M clock milliseconds
// lasts M/factor real milliseconds and the tick count advances factor times as fast. Call it
// before the threads that wait start. Any thread.
void set_clock_speedup(std::uint32_t factor);
// The factor in effect: 1 unless a test set another. Any thread.
std::uint32_t clock_speedup();

// --- Name resolution (platform/net/socket.h) ---

// Resolves `host` (without brackets): fills numeric addresses in the order to try and returns
// true, or returns false to let getaddrinfo resolve the name.
using Resolver = std::function<bool(const std::string& host, std::vector<std::string>& addresses)>;
// Puts `resolver` in place of name resolution for every later connect; an empty one restores
// getaddrinfo for all names. Set it while no connect runs.
void set_resolver(Resolver resolver);

// --- TLS trust (platform/net/byte_stream.h) ---

// Replaces the system trust store's built-in bundle file and directory (what OpenSSL was built
// with) for every later start_tls; empty strings restore OpenSSL's own. Any thread.
void set_system_trust_paths(const std::string& file, const std::string& dir);

// --- Registry (platform/store/registry.h) ---

// Flushes and closes the store; every handle becomes invalid, and the next registry call opens
// the store again from the then-current environment (a test's own XDG_DATA_HOME, say). No
// other thread may use the registry meanwhile.
void close_registry();

// --- Registration (platform/automation/typelib.h, class_registry.h) ---

// While set, register_type_lib fails with TYPE_E_REGISTRYACCESS and writes nothing. Any thread.
void set_type_lib_registration_failure(bool fail);
// While set, register_control_class and register_property_page_class fail and write nothing.
// Any thread.
void set_class_registration_failure(bool fail);

}  // namespace QUENLO_PLATFORM_API
}  // namespace platform
