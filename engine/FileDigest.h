// Digests of a whole downloaded file: the checksum a host expects ("sha256=HEX"), the server's
// "Repr-Digest" field, and hashing the file through the job's file system, once it is finished
// or while it is written. Digests are computed with OpenSSL's EVP interface.
//
// All functions are pure apart from HashFile and VerifyFile, which read the file; any thread.
// Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/mutex.h"
#include "platform/os/thread.h"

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
// pass, through `files`: the caller's thread reads while a thread for each digest hashes, and
// every thread has ended when it returns. On success `actual[i]` is the digest for
// `digests[i]`; false when the file cannot be opened or read whole, with `why` saying so.
bool HashFile(platform::FileSystem& files, const std::string& path, std::int64_t length,
              const std::vector<ExpectedDigest>& digests, std::vector<std::string>* actual,
              std::string* why);

// Checks the file against every digest of `digests`. True when it matches them all (also when
// there are none); false with `detail` set: "checksum mismatch: expected sha256=…, got …" (or
// the reason the file could not be read).
bool VerifyFile(platform::FileSystem& files, const std::string& path, std::int64_t length,
                const std::vector<ExpectedDigest>& digests, std::string* detail);

// Hashes a file while it is being written, so that little is left to hash once it is complete:
// a thread of its own reads the file's leading bytes as they become final, and a thread for
// each digest hashes what it read. What it reads is the file as it is on disk, never the bytes
// as they were received.
//
// Threads: Start, Finish, Stop, Poke and the destructor on one owner thread; `finished` is
// called on the follower's thread. Nothing throws.
class CDigestFollower {
 public:
  CDigestFollower() = default;
  ~CDigestFollower();  // Stop
  CDigestFollower(const CDigestFollower&) = delete;
  CDigestFollower& operator=(const CDigestFollower&) = delete;

  // Starts hashing the first `length` bytes of the file at `path`, read through `files`, with
  // every algorithm of `digests`. `finished()` says how many leading bytes are written and will
  // not change any more; no byte at or above it is read before Finish. False when there is
  // nothing to check or no thread could be started: nothing runs then.
  bool Start(std::shared_ptr<platform::FileSystem> files, const std::string& path,
             std::int64_t length, std::vector<ExpectedDigest> digests,
             std::function<std::int64_t()> finished);
  // True between a successful Start and Finish or Stop.
  bool Running() const { return static_cast<bool>(thread_); }
  // Looks at `finished()` again now rather than at its next turn.
  void Poke() { wake_.set(); }
  // Every byte of the file is final now: hashes the rest, waits for the thread, then checks the
  // digests as VerifyFile does, with the same result and detail.
  bool Finish(std::string* detail);
  // Ends the thread without a result; nothing is read after it returns.
  void Stop();

 private:
  static unsigned ThreadProc(void* self);
  void Follow();

  // Set by Start before the thread runs; then read by the thread only.
  std::shared_ptr<platform::FileSystem> files_;
  std::string path_;
  std::int64_t length_ = 0;
  std::vector<ExpectedDigest> digests_;
  std::function<std::int64_t()> finished_;
  platform::ThreadHandle thread_;  // owner thread

  platform::Event wake_;
  platform::Mutex lock_;
  bool complete_ GUARDED_BY(lock_) = false;  // every byte is final
  bool stop_ GUARDED_BY(lock_) = false;
  // The thread's result, read by the owner once the thread has ended.
  bool hashed_ = false;
  std::vector<std::string> actual_;
  std::string why_;
};
