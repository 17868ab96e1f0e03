// The OpenSSL functions the digests (engine/FileDigest.cpp) call, forwarded to libcrypto as
// loaded on the first checksum. Hidden: a forwarder must never stand in for libcrypto's own
// function inside libcrypto. A function added to the digests gets its line here.
#pragma GCC visibility push(hidden)
#include <openssl/evp.h>

#include "platform/net/openssl_forward.h"

#define QUENLO_CRYPTO(count, name) \
  QUENLO_OPENSSL_FORWARD(platform::OpenSslLibrary::crypto, count, name)

QUENLO_CRYPTO(3, EVP_DigestFinal_ex)
QUENLO_CRYPTO(3, EVP_DigestInit_ex)
QUENLO_CRYPTO(3, EVP_DigestUpdate)
QUENLO_CRYPTO(1, EVP_MD_CTX_free)
QUENLO_CRYPTO(0, EVP_MD_CTX_new)
QUENLO_CRYPTO(1, EVP_get_digestbyname)

#pragma GCC visibility pop
