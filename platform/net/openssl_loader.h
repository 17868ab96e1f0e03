// OpenSSL, opened when first needed: libcrypto.so.3 (digests) and libssl.so.3 (TLS, which
// brings libcrypto) are loaded by the first call that needs them, never at start, so that a
// plain http download without a checksum loads neither. Each OpenSSL function the program calls
// is defined in the program as a forwarder (platform/net/openssl_forward.h) to the function of the
// loaded library.
//
// Threads: any. Each library is loaded once; later calls give the first call's answer. Nothing
// throws.
#pragma once

#include <string>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

enum class OpenSslLibrary { crypto, ssl };

// Loads `library` (libssl loads libcrypto first) and keeps OpenSSL's process-wide state for the
// process's life. True when loaded; false with *why (when given) saying what failed, such as
// "libssl.so.3: cannot open shared object file: No such file or directory". Call it, and stop on
// false, before calling any function of the library.
bool load_openssl(OpenSslLibrary library, std::string* why);

// The address of the function `name` of `library`, loading the library when needed. A function
// the library lacks, or a library that cannot be loaded, ends the process with a message on
// standard error: the forwarders call it only once load_openssl has succeeded.
void* openssl_function(OpenSslLibrary library, const char* name);

}  // namespace QUENLO_PLATFORM_API
