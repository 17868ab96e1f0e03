// Forwarders: definitions of OpenSSL functions under their own names that call the function of
// the library loaded by platform/net/openssl_loader.h, so that code calls OpenSSL as usual while
// the program does not link it. One line per function, with its number of parameters:
//
//   QUENLO_OPENSSL_FORWARD(platform::OpenSslLibrary::ssl, 1, SSL_new)
//
// The OpenSSL header that declares the function must come first: each forwarder takes its
// parameter and result types from that declaration, so a wrong count fails to compile. A
// function called but not forwarded fails to link. Put the lines in a file of their own whose
// definitions stay hidden (the file begins with `#pragma GCC visibility push(hidden)` before its
// includes): a forwarder must never stand in for the library's own function inside the library.
// A forwarder looks its function up once, at its first call; call load_openssl first.
#pragma once

#include <cstddef>
#include <tuple>

#include "platform/net/openssl_loader.h"

namespace platform::openssl_forward {

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  template <std::size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};
template <typename F>
using Result = typename Signature<F>::Result;
template <typename F, std::size_t I>
using Arg = typename Signature<F>::template Arg<I>;

}  // namespace platform::openssl_forward

#define QUENLO_OPENSSL_ARG(name, i) ::platform::openssl_forward::Arg<decltype(&::name), i>
#define QUENLO_OPENSSL_BODY(library, name, ...)                                            \
  {                                                                                        \
    static const auto function =                                                           \
        reinterpret_cast<decltype(&::name)>(::platform::openssl_function(library, #name)); \
    return function(__VA_ARGS__);                                                          \
  }
#define QUENLO_OPENSSL_FORWARD_0(library, name)                                \
  extern "C" ::platform::openssl_forward::Result<decltype(&::name)> name(void) \
      QUENLO_OPENSSL_BODY(library, name)
#define QUENLO_OPENSSL_FORWARD_1(library, name)                           \
  extern "C" ::platform::openssl_forward::Result<decltype(&::name)> name( \
      QUENLO_OPENSSL_ARG(name, 0) a0) QUENLO_OPENSSL_BODY(library, name, a0)
#define QUENLO_OPENSSL_FORWARD_2(library, name)                           \
  extern "C" ::platform::openssl_forward::Result<decltype(&::name)> name( \
      QUENLO_OPENSSL_ARG(name, 0) a0, QUENLO_OPENSSL_ARG(name, 1) a1)     \
      QUENLO_OPENSSL_BODY(library, name, a0, a1)
#define QUENLO_OPENSSL_FORWARD_3(library, name)                           \
  extern "C" ::platform::openssl_forward::Result<decltype(&::name)> name( \
      QUENLO_OPENSSL_ARG(name, 0) a0, QUENLO_OPENSSL_ARG(name, 1) a1,     \
      QUENLO_OPENSSL_ARG(name, 2) a2) QUENLO_OPENSSL_BODY(library, name, a0, a1, a2)
#define QUENLO_OPENSSL_FORWARD_4(library, name)                           \
  extern "C" ::platform::openssl_forward::Result<decltype(&::name)> name( \
      QUENLO_OPENSSL_ARG(name, 0) a0, QUENLO_OPENSSL_ARG(name, 1) a1,     \
      QUENLO_OPENSSL_ARG(name, 2) a2, QUENLO_OPENSSL_ARG(name, 3) a3)     \
      QUENLO_OPENSSL_BODY(library, name, a0, a1, a2, a3)
#define QUENLO_OPENSSL_FORWARD_5(library, name)                           \
  extern "C" ::platform::openssl_forward::Result<decltype(&::name)> name( \
      QUENLO_OPENSSL_ARG(name, 0) a0, QUENLO_OPENSSL_ARG(name, 1) a1,     \
      QUENLO_OPENSSL_ARG(name, 2) a2, QUENLO_OPENSSL_ARG(name, 3) a3,     \
      QUENLO_OPENSSL_ARG(name, 4) a4) QUENLO_OPENSSL_BODY(library, name, a0, a1, a2, a3, a4)
#define QUENLO_OPENSSL_FORWARD(library, count, name) QUENLO_OPENSSL_FORWARD_##count(library, name)
