#include "platform/net/openssl_loader.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform QUENLO_PLATFORM_API {

namespace {

// OPENSSL_init_crypto's option that keeps OpenSSL's state at exit (openssl/crypto.h).
constexpr std::uint64_t kInitNoAtExit = 0x00080000L;

struct Library {
  void* handle = nullptr;
  std::string why;  // why it could not be loaded
};

Library open_library(const char* soname) {
  Library library;
  ::dlerror();
  library.handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    const char* error = ::dlerror();
    library.why = error != nullptr ? error : std::string("cannot load ") + soname;
  }
  return library;
}

const Library& crypto() {
  static const Library loaded = [] {
    Library library = open_library("libcrypto.so.3");
    if (library.handle == nullptr) return library;
    // OpenSSL frees its state at exit by default, while a download thread that has not ended
    // yet (an abandoned probe closing its connection) may still use it: keep it for the
    // process's life. Settled before any other call into the library.
    using Init = int (*)(std::uint64_t, const void*);
    const auto init = reinterpret_cast<Init>(::dlsym(library.handle, "OPENSSL_init_crypto"));
    if (init == nullptr || init(kInitNoAtExit, nullptr) != 1) {
      library.handle = nullptr;
      library.why = "libcrypto.so.3 cannot be initialised";
    }
    return library;
  }();
  return loaded;
}

const Library& ssl() {
  static const Library loaded = [] {
    const Library& base = crypto();
    if (base.handle == nullptr) return base;
    return open_library("libssl.so.3");
  }();
  return loaded;
}

const Library& library_of(OpenSslLibrary library) {
  return library == OpenSslLibrary::ssl ? ssl() : crypto();
}

}  // namespace

bool load_openssl(OpenSslLibrary library, std::string* why) {
  const Library& loaded = library_of(library);
  if (loaded.handle != nullptr) return true;
  if (why != nullptr) *why = loaded.why;
  return false;
}

void* openssl_function(OpenSslLibrary library, const char* name) {
  const Library& loaded = library_of(library);
  // A handle searches the library and the libraries it needs: libssl's finds libcrypto's too.
  void* function = loaded.handle != nullptr ? ::dlsym(loaded.handle, name) : nullptr;
  if (function == nullptr) {
    std::fprintf(stderr, "quenlo: OpenSSL function %s is not available: %s\n", name,
                 loaded.handle != nullptr ? "the library lacks it" : loaded.why.c_str());
    std::abort();
  }
  return function;
}

}  // namespace QUENLO_PLATFORM_API
