#include "engine/FileDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/net/openssl_loader.h"
#include "platform/os/ascii.h"

namespace {

struct Algorithm {
  const char* name;
  const char* spelt;  // another spelling a checksum may use
  std::size_t bytes;
};

constexpr Algorithm kAlgorithms[] = {{"sha256", "sha-256", 32},
                                     {"sha512", "sha-512", 64},
                                     {"sha1", "sha-1", 20},
                                     {"md5", "md5", 16}};

const Algorithm* FindAlgorithm(std::string_view name) {
  for (const auto& a : kAlgorithms) {
    if (platform::ascii::equals_no_case(name, a.name) ||
        platform::ascii::equals_no_case(name, a.spelt)) {
      return &a;
    }
  }
  return nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard base64 with padding, as structured-field byte sequences carry it. False on any
// other character or a wrong length.
bool DecodeBase64(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return false;
      }
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out->push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Blocks of 1 MiB, four in the ring: few system calls, a block is still in the shared cache
// when its hasher takes it, and the reader stays up to three blocks ahead.
constexpr std::size_t kBlockBytes = 1 << 20;
constexpr std::size_t kRingBlocks = 4;

// Hashes a sequence of blocks with every digest of a file at once. The owner reads each block
// into a buffer of a small ring while one thread per digest hashes the blocks before it, so
// reading overlaps hashing and several digests run side by side. A digest whose thread cannot
// start is hashed on the owner's thread instead.
//
// Threads: every member on one owner thread. Nothing throws.
class DigestPipeline {
 public:
  DigestPipeline() = default;
  ~DigestPipeline() { Abandon(); }
  DigestPipeline(const DigestPipeline&) = delete;
  DigestPipeline& operator=(const DigestPipeline&) = delete;

  // Sets up a digest for each of `digests` and starts its hasher. False with `why` when an
  // algorithm cannot be computed or there is no memory; nothing runs then.
  bool Start(const std::vector<ExpectedDigest>& digests, const std::string& path, std::string* why);
  // The buffer of kBlockBytes to read the next block into, once every hasher is done with it.
  char* Buffer() EXCLUDES(lock_);
  // Hands the first `size` bytes of the buffer Buffer() gave to every digest.
  void Publish(std::size_t size) EXCLUDES(lock_);
  // Waits for every digest to take in every block; `actual[i]` is then the value of the i-th.
  void Finish(std::vector<std::string>* actual) EXCLUDES(lock_);
  // Ends the hashers without a result.
  void Abandon() EXCLUDES(lock_);

 private:
  struct Hasher {
    DigestPipeline* owner = nullptr;
    std::size_t index = 0;
    MdCtx ctx;
    platform::ThreadHandle thread;  // empty: hashed on the owner's thread, in Publish
  };
  static unsigned HasherProc(void* arg);
  void Hash(std::size_t index) EXCLUDES(lock_);
  // How many blocks every hasher has taken in.
  std::uint64_t Taken() const REQUIRES(lock_);
  char* Block(std::uint64_t sequence) const {
    return ring_.get() + (sequence % kRingBlocks) * kBlockBytes;
  }
  void EndThreads() EXCLUDES(lock_);

  // Set by Start; then the owner's, the threads reading only.
  std::vector<std::unique_ptr<Hasher>> hashers_;
  std::unique_ptr<char[]> ring_;
  std::uint64_t next_ = 0;  // the owner's: the block it fills next

  platform::Mutex lock_;
  platform::CondVar changed_;
  std::uint64_t published_ GUARDED_BY(lock_) = 0;  // blocks handed to the hashers
  std::size_t sizes_[kRingBlocks] GUARDED_BY(lock_) = {};
  std::vector<std::uint64_t> taken_ GUARDED_BY(lock_);  // each hasher's blocks taken in
  bool closed_ GUARDED_BY(lock_) = false;     // no block follows: end once all are taken in
  bool abandoned_ GUARDED_BY(lock_) = false;  // end at once
};

bool DigestPipeline::Start(const std::vector<ExpectedDigest>& digests, const std::string& path,
                           std::string* why) {
  // libcrypto is loaded by the first checksum, which a download without one never pays.
  std::string reason;
  if (!digests.empty() && !platform::load_openssl(platform::OpenSslLibrary::crypto, &reason)) {
    *why = "cannot compute " + digests.front().strAlgorithm + ": " + reason;
    return false;
  }
  for (const auto& d : digests) {
    auto hasher = std::make_unique<Hasher>();
    hasher->owner = this;
    hasher->index = hashers_.size();
    hasher->ctx.reset(EVP_MD_CTX_new());
    const EVP_MD* md = EVP_get_digestbyname(d.strAlgorithm.c_str());
    if (!hasher->ctx || md == nullptr || EVP_DigestInit_ex(hasher->ctx.get(), md, nullptr) != 1) {
      *why = "cannot compute " + d.strAlgorithm;
      hashers_.clear();
      return false;
    }
    hashers_.push_back(std::move(hasher));
  }
  ring_.reset(new (std::nothrow) char[kRingBlocks * kBlockBytes]);
  if (!ring_) {
    *why = "no memory to verify " + path;
    hashers_.clear();
    return false;
  }
  {
    platform::MutexLock lock(lock_);
    taken_.assign(hashers_.size(), 0);
  }
  for (auto& hasher : hashers_) {
    hasher->thread = platform::start_thread(&DigestPipeline::HasherProc, hasher.get());
  }
  return true;
}

std::uint64_t DigestPipeline::Taken() const {
  std::uint64_t taken = published_;
  for (std::size_t i = 0; i < hashers_.size(); ++i) {
    if (hashers_[i]->thread) taken = std::min(taken, taken_[i]);
  }
  return taken;
}

char* DigestPipeline::Buffer() {
  platform::MutexLock lock(lock_);
  while (published_ - Taken() >= kRingBlocks) changed_.wait(lock_);
  return Block(next_);
}

void DigestPipeline::Publish(std::size_t size) {
  const char* block = Block(next_);
  for (auto& hasher : hashers_) {
    if (!hasher->thread) EVP_DigestUpdate(hasher->ctx.get(), block, size);
  }
  {
    platform::MutexLock lock(lock_);
    sizes_[next_ % kRingBlocks] = size;
    published_ = ++next_;
  }
  changed_.notify_all();
}

unsigned DigestPipeline::HasherProc(void* arg) {
  auto* hasher = static_cast<Hasher*>(arg);
  hasher->owner->Hash(hasher->index);
  return 0;
}

void DigestPipeline::Hash(std::size_t index) {
  EVP_MD_CTX* ctx = hashers_[index]->ctx.get();
  for (;;) {
    std::uint64_t sequence = 0;
    std::size_t size = 0;
    {
      platform::MutexLock lock(lock_);
      while (!abandoned_ && !closed_ && taken_[index] == published_) changed_.wait(lock_);
      if (abandoned_ || taken_[index] == published_) return;
      sequence = taken_[index];
      size = sizes_[sequence % kRingBlocks];
    }
    EVP_DigestUpdate(ctx, Block(sequence), size);
    {
      platform::MutexLock lock(lock_);
      ++taken_[index];
    }
    changed_.notify_all();
  }
}

void DigestPipeline::EndThreads() {
  changed_.notify_all();
  for (auto& hasher : hashers_) {
    if (hasher->thread) hasher->thread.wait(platform::kInfinite);
    hasher->thread = platform::ThreadHandle();
  }
}

void DigestPipeline::Finish(std::vector<std::string>* actual) {
  {
    platform::MutexLock lock(lock_);
    closed_ = true;
  }
  EndThreads();
  actual->clear();
  for (auto& hasher : hashers_) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(hasher->ctx.get(), md, &size);
    actual->emplace_back(reinterpret_cast<const char*>(md), size);
  }
}

void DigestPipeline::Abandon() {
  {
    platform::MutexLock lock(lock_);
    abandoned_ = true;
  }
  EndThreads();
}

}  // namespace

bool ParseChecksum(std::string_view text, ExpectedDigest* out, std::string* why) {
  const auto equals = text.find('=');
  const Algorithm* algorithm =
      equals == std::string_view::npos ? nullptr : FindAlgorithm(text.substr(0, equals));
  if (algorithm == nullptr) {
    *why = "a checksum is TYPE=HEX with TYPE sha256, sha512, sha1 or md5";
    return false;
  }
  const std::string_view hex = text.substr(equals + 1);
  std::string digest;
  for (std::size_t i = 0; i + 1 < hex.size() && hex.size() == algorithm->bytes * 2; i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    digest.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (digest.size() != algorithm->bytes) {
    *why = std::string("a ") + algorithm->name + " checksum has " +
           std::to_string(algorithm->bytes * 2) + " hex digits";
    return false;
  }
  out->strAlgorithm = algorithm->name;
  out->strDigest = std::move(digest);
  out->strSource = "checksum";
  return true;
}

std::vector<ExpectedDigest> ParseReprDigest(std::string_view value) {
  std::vector<ExpectedDigest> digests;
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view member = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    member = platform::ascii::skip_space(member);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) {
      member.remove_suffix(1);
    }
    const auto equals = member.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = member.substr(0, equals);
    std::string_view item = member.substr(equals + 1);
    // Parameters after the byte sequence (";name=value") say nothing about the bytes.
    if (item.size() < 2 || item.front() != ':') continue;
    const auto close = item.find(':', 1);
    if (close == std::string_view::npos) continue;
    item = item.substr(1, close - 1);
    const bool sha256 = key == "sha-256";
    if (!sha256 && key != "sha-512") continue;
    std::string digest;
    if (!DecodeBase64(item, &digest) || digest.size() != (sha256 ? 32u : 64u)) continue;
    digests.push_back({sha256 ? "sha256" : "sha512", std::move(digest), "Repr-Digest"});
  }
  return digests;
}

std::string DigestHex(const std::string& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : digest) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0F]);
  }
  return hex;
}

bool HashFile(platform::FileSystem& files, const std::string& path, std::int64_t length,
              const std::vector<ExpectedDigest>& digests, std::vector<std::string>* actual,
              std::string* why) {
  DigestPipeline pipeline;
  if (!pipeline.Start(digests, path, why)) return false;
  int error = 0;
  std::unique_ptr<platform::File> file = files.open(path, platform::File::kRead, &error);
  if (!file) {
    *why = "cannot read " + path + " to verify it: " + std::strerror(error);
    return false;
  }
  for (std::int64_t at = 0; at < length;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(length - at, static_cast<std::int64_t>(kBlockBytes)));
    const std::int64_t got = file->read_at(at, pipeline.Buffer(), want);
    if (got <= 0) {
      *why = "cannot read " + path + " to verify it: " +
             (got < 0 ? std::strerror(file->error()) : "the file is shorter than the download");
      return false;
    }
    pipeline.Publish(static_cast<std::size_t>(got));
    at += got;
  }
  pipeline.Finish(actual);
  return true;
}

namespace {

// Compares the digests computed with those expected, as VerifyFile reports them.
bool CompareDigests(const std::vector<ExpectedDigest>& digests,
                    const std::vector<std::string>& actual, std::string* detail) {
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (actual[i] == digests[i].strDigest) continue;
    const std::string& name = digests[i].strAlgorithm;
    *detail = "checksum mismatch: expected " + name + "=" + DigestHex(digests[i].strDigest) +
              ", got " + name + "=" + DigestHex(actual[i]);
    if (digests[i].strSource != "checksum")
      *detail += " (from the server's " + digests[i].strSource + ")";
    return false;
  }
  return true;
}

// How often the follower looks for newly finished bytes when nobody pokes it: the leading range
// grows all the time, and a short wait keeps the hashers close behind it.
constexpr std::uint32_t kFollowPollMs = 10;

}  // namespace

bool VerifyFile(platform::FileSystem& files, const std::string& path, std::int64_t length,
                const std::vector<ExpectedDigest>& digests, std::string* detail) {
  if (digests.empty()) return true;
  std::vector<std::string> actual;
  if (!HashFile(files, path, length, digests, &actual, detail)) return false;
  return CompareDigests(digests, actual, detail);
}

CDigestFollower::~CDigestFollower() { Stop(); }

bool CDigestFollower::Start(std::shared_ptr<platform::FileSystem> files, const std::string& path,
                            std::int64_t length, std::vector<ExpectedDigest> digests,
                            std::function<std::int64_t()> finished) {
  if (thread_ || digests.empty() || !files || !finished) return false;
  files_ = std::move(files);
  path_ = path;
  length_ = length;
  digests_ = std::move(digests);
  finished_ = std::move(finished);
  {
    platform::MutexLock lock(lock_);
    complete_ = false;
    stop_ = false;
  }
  hashed_ = false;
  thread_ = platform::start_thread(&CDigestFollower::ThreadProc, this);
  return static_cast<bool>(thread_);
}

bool CDigestFollower::Finish(std::string* detail) {
  {
    platform::MutexLock lock(lock_);
    complete_ = true;
  }
  wake_.set();
  thread_.wait(platform::kInfinite);
  thread_ = platform::ThreadHandle();
  if (!hashed_) {
    *detail = why_;
    return false;
  }
  return CompareDigests(digests_, actual_, detail);
}

void CDigestFollower::Stop() {
  if (!thread_) return;
  {
    platform::MutexLock lock(lock_);
    stop_ = true;
  }
  wake_.set();
  thread_.wait(platform::kInfinite);
  thread_ = platform::ThreadHandle();
}

unsigned CDigestFollower::ThreadProc(void* self) {
  static_cast<CDigestFollower*>(self)->Follow();
  return 0;
}

void CDigestFollower::Follow() {
  DigestPipeline pipeline;
  if (!pipeline.Start(digests_, path_, &why_)) return;
  int error = 0;
  std::unique_ptr<platform::File> file = files_->open(path_, platform::File::kRead, &error);
  if (!file) {
    why_ = "cannot read " + path_ + " to verify it: " + std::strerror(error);
    return;
  }
  for (std::int64_t at = 0; at < length_;) {
    bool complete = false;
    {
      platform::MutexLock lock(lock_);
      if (stop_) return;
      complete = complete_;
    }
    const std::int64_t limit = complete ? length_ : std::min(length_, finished_());
    // Whole blocks while the file grows, so that a slow download is not read and hashed in
    // crumbs; what remains once every byte is final.
    if (at >= limit || (limit - at < static_cast<std::int64_t>(kBlockBytes) && limit < length_)) {
      wake_.wait(kFollowPollMs);
      continue;
    }
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit - at, static_cast<std::int64_t>(kBlockBytes)));
    const std::int64_t got = file->read_at(at, pipeline.Buffer(), want);
    if (got <= 0) {
      why_ = "cannot read " + path_ + " to verify it: " +
             (got < 0 ? std::strerror(file->error()) : "the file is shorter than the download");
      return;
    }
    pipeline.Publish(static_cast<std::size_t>(got));
    at += got;
  }
  pipeline.Finish(&actual_);
  hashed_ = true;
}
