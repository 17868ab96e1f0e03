// Checksums as a host gives them (--checksum TYPE=HEX, the control's SetChecksum value) and the
// digests of a server's Repr-Digest field.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/FileDigest.h"
#include "fuzz/fuzz_check.h"
#include "host/cli_args.h"
#include "http/ProxyAuth.h"

namespace {

std::size_t DigestBytes(const std::string& algorithm) {
  if (algorithm == "sha256") return 32;
  if (algorithm == "sha512") return 64;
  if (algorithm == "sha1") return 20;
  if (algorithm == "md5") return 16;
  return 0;
}

void CheckChecksum(const std::string& text) {
  ExpectedDigest digest;
  std::string why;
  const bool parsed = ParseChecksum(text, &digest, &why);
  std::string normal;
  const std::string reason = host::check_checksum(text, normal);
  // The command accepts exactly what the control does.
  FUZZ_CHECK(parsed == reason.empty());
  if (!parsed) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  FUZZ_CHECK(digest.strSource == "checksum");
  FUZZ_CHECK(digest.strDigest.size() == DigestBytes(digest.strAlgorithm));
  // The command's normal form is the digest as the control writes it, and reads back the same.
  FUZZ_CHECK(normal == digest.strAlgorithm + "=" + DigestHex(digest.strDigest));
  ExpectedDigest again;
  FUZZ_CHECK(ParseChecksum(normal, &again, &why));
  FUZZ_CHECK(again.strAlgorithm == digest.strAlgorithm && again.strDigest == digest.strDigest);
}

void CheckReprDigest(std::string_view value) {
  for (const ExpectedDigest& d : ParseReprDigest(value)) {
    FUZZ_CHECK(d.strSource == "Repr-Digest");
    FUZZ_CHECK(d.strAlgorithm == "sha256" || d.strAlgorithm == "sha512");
    FUZZ_CHECK(d.strDigest.size() == DigestBytes(d.strAlgorithm));
  }
}

// A digest of fuzzed bytes written as a server writes it reads back as those bytes.
void CheckReprRoundTrip(std::string_view bytes) {
  const bool sha512 = bytes.size() >= 64;
  const std::string digest(bytes.substr(0, sha512 ? 64 : 32));
  if (digest.size() != (sha512 ? 64u : 32u)) return;
  const std::string value = std::string("md5=:AAAA:, ") + (sha512 ? "sha-512" : "sha-256") +
                            "=:" + Base64(digest) + ":;p=1";
  const std::vector<ExpectedDigest> digests = ParseReprDigest(value);
  FUZZ_CHECK(digests.size() == 1);
  FUZZ_CHECK(digests[0].strDigest == digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckChecksum(text);
  CheckReprDigest(text);
  CheckReprRoundTrip(text);
  return 0;
}
