// Digests of a whole downloaded file: the checksum a host expects ("sha256=HEX"), the server's
// "Repr-Digest" field, and hashing the finished file through the job's file system. Digests are
// computed with OpenSSL's EVP interface.
//
// All functions are pure apart from HashFile, which reads the file; any thread. Nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

// One digest the file must have.
struct ExpectedDigest {
  std::string strAlgorithm;  // "sha256", "sha512", "sha1" or "md5"
  std::string strDigest;     // the digest's bytes
  std::string strSource;     // who expects it: "checksum" or "Repr-Digest"
};

// Reads a checksum as a host gives it: TYPE=HEX, TYPE one of sha256, sha512, sha1, md5 (also
// spelt sha-256, sha-512, sha-1; any letter case), HEX exactly the digest's length in hex digits
// of either case. True with `out` filled; false with `why` saying what is wrong.
bool ParseChecksum(std::string_view text, ExpectedDigest* out, std::string* why);

// The digests of a "Repr-Digest" field value (a dictionary of byte sequences, such as
// `sha-256=:BASE64:, sha-512=:BASE64:`) that can be checked: sha-256 and sha-512 members whose
// value decodes to a digest of the right length. Other members, and members that cannot be
// read, are passed over.
std::vector<ExpectedDigest> ParseReprDigest(std::string_view value);

// The digest in lower-case hex, as a checksum is written.
std::string DigestHex(const std::string& digest);

// Hashes the first `length` bytes of the file at `path` with each algorithm of `digests` in one
// pass, through `files`. On success `actual[i]` is the digest for `digests[i]`; false when the
// file cannot be opened or read whole, with `why` saying so.
bool HashFile(platform::FileSystem& files, const std::string& path, std::int64_t length,
              const std::vector<ExpectedDigest>& digests, std::vector<std::string>* actual,
              std::string* why);

// Checks the file against every digest of `digests`. True when it matches them all (also when
// there are none); false with `detail` set: "checksum mismatch: expected sha256=…, got …" (or
// the reason the file could not be read).
bool VerifyFile(platform::FileSystem& files, const std::string& path, std::int64_t length,
                const std::vector<ExpectedDigest>& digests, std::string* detail);
