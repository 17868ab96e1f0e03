// Expected digests of a download: the host's checksum and the server's Repr-Digest are checked
// against the finished file before Success; a mismatch is code 9, the file stays, the record goes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "engine/FileDigest.h"
#include "platform/automation/automation.h"
#include "platform/os/file.h"
#include "quenlo/quenlo.h"
#include "records/RecordLayout.h"
#include "support/child_process.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace {

using support::Reply;
using Checksum = support::DownloadTest;

std::string digest_of(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(ChecksumText, AlgorithmsAndDigitsAreChecked) {
  const std::string hex256(64, 'a');
  const struct {
    std::string text;
    const char* algorithm;  // nullptr: refused
  } cases[] = {
      {"sha256=" + hex256, "sha256"},
      {"SHA-256=" + std::string(64, 'F'), "sha256"},
      {"sha512=" + std::string(128, '0'), "sha512"},
      {"sha-1=" + std::string(40, '9'), "sha1"},
      {"md5=" + std::string(32, 'c'), "md5"},
      {"sha256=" + hex256.substr(1), nullptr},
      {"sha256=" + hex256 + "0", nullptr},
      {"sha256=" + std::string(63, 'a') + "g", nullptr},
      {"sha384=" + std::string(96, 'a'), nullptr},
      {hex256, nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectedDigest digest;
    std::string why;
    const bool ok = ParseChecksum(c.text, &digest, &why);
    EXPECT_EQ(ok, c.algorithm != nullptr) << why;
    if (ok) {
      EXPECT_EQ(digest.strAlgorithm, c.algorithm);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
  EXPECT_EQ(ErrorMessage(ERR_CHECKSUM), "The file does not match its checksum");
  EXPECT_EQ(ErrorMessage(8), "Error code that does not exist");
}

TEST(ChecksumText, ReprDigestMembersThatCanBeChecked) {
  const std::string d256 = digest_of("x", EVP_sha256());
  const std::string d512 = digest_of("x", EVP_sha512());
  const struct {
    std::string value;
    std::vector<std::string> algorithms;
  } cases[] = {
      {"sha-256=:" + base64(d256) + ":", {"sha256"}},
      {"sha-512=:" + base64(d512) + ":, sha-256=:" + base64(d256) + ":", {"sha512", "sha256"}},
      {"sha-256=:" + base64(d256) + ":;p=1", {"sha256"}},
      {"md5=:" + base64(digest_of("x", EVP_md5())) + ":, unixsum=:AAA=:", {}},
      {"sha-256=:" + base64(d512) + ":", {}},            // a digest of the wrong length
      {"sha-256=:" + base64(d256).substr(1) + ":", {}},  // not base64
      {"sha-256=" + DigestHex(d256), {}},                // not a byte sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> algorithms;
    for (const auto& d : ParseReprDigest(c.value)) {
      algorithms.push_back(d.strAlgorithm);
      EXPECT_EQ(d.strDigest, d.strAlgorithm == "sha256" ? d256 : d512);
    }
    EXPECT_EQ(algorithms, c.algorithms);
  }
}

TEST_F(Checksum, TheFinishedFileIsVerifiedBeforeSuccess) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{3} << 20, std::size_t{64} << 20}) {
    SCOPED_TRACE(size);
    const std::string data = support::pattern_bytes(size, static_cast<unsigned>(size % 97));
    const std::string right256 = DigestHex(digest_of(data, EVP_sha256()));
    const std::string wrong256 = DigestHex(digest_of(data + "!", EVP_sha256()));
    const std::string right512 = base64(digest_of(data, EVP_sha512()));
    const std::string wrong512 = base64(digest_of(data + "!", EVP_sha512()));
    const struct {
      const char* name;
      std::string checksum;
      std::string repr_digest;  // empty: no Repr-Digest field
      std::string mismatch;     // empty: Success
    } cases[] = {
        {"right checksum", "sha256=" + right256, "", ""},
        {"right md5", "md5=" + DigestHex(digest_of(data, EVP_md5())), "", ""},
        {"wrong checksum", "sha256=" + wrong256, "",
         "checksum mismatch: expected sha256=" + wrong256 + ", got sha256=" + right256},
        {"right Repr-Digest", "", "sha-512=:" + right512 + ":", ""},
        {"wrong Repr-Digest", "", "sha-512=:" + wrong512 + ":",
         "checksum mismatch: expected sha512="},
        {"right checksum, wrong Repr-Digest", "sha256=" + right256,
         "sha-256=:" + base64(digest_of(data + "!", EVP_sha256())) + ":",
         "checksum mismatch: expected sha256=" + wrong256 + ", got sha256=" + right256},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The large file takes the three main cases only: each costs a transfer and a hash.
      const auto index = &c - cases;
      if (size > (8u << 20) && index != 0 && index != 2 && index != 4) continue;
      const std::string path = "/c" + std::to_string(size) + "-" + std::to_string(index);
      const std::string out = dir.file(path.substr(1));
      Reply reply = Reply::ok(data);
      if (!c.repr_digest.empty()) reply.field("Repr-Digest", c.repr_digest);
      server.route(path, reply);
      ASSERT_TRUE(host.control().SetChecksum(c.checksum));
      const int finished = host.download(server.url(path), out, 60000);
      EXPECT_TRUE(support::read_file(out) == data) << "the file stays as fetched";
      if (c.mismatch.empty()) {
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(g_nErrorCode.load(), ERR_SUCCESS);
        continue;
      }
      EXPECT_EQ(finished, 0);
      EXPECT_EQ(g_nErrorCode.load(), ERR_CHECKSUM);
      EXPECT_EQ(ErrorDetail().rfind(c.mismatch, 0), 0u) << ErrorDetail();
      EXPECT_FALSE(support::record_exists(path_of_job())) << "a re-run must start afresh";
    }
  }
  host.control().SetChecksum("");
}

TEST_F(Checksum, AFileOfUnknownSizeIsVerifiedToo) {
  // Chunked, with no size: one connection carries it, and only its end says how long it is.
  const std::string data = support::pattern_bytes((6u << 20) + 11, 12);
  const std::string right = DigestHex(digest_of(data, EVP_md5()));
  const std::string wrong = DigestHex(digest_of(data + "!", EVP_md5()));
  const struct {
    const char* name;
    std::string checksum;
    std::string mismatch;  // empty: Success
  } cases[] = {
      {"right", "md5=" + right, ""},
      {"wrong", "md5=" + wrong, "checksum mismatch: expected md5=" + wrong + ", got md5=" + right},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/u" + std::to_string(&c - cases);
    const std::string out = dir.file(path.substr(1));
    server.route(path, Reply::ok(data).chunked(65536).range(support::RangeMode::kIgnore));
    ASSERT_TRUE(host.control().SetChecksum(c.checksum));
    const int finished = host.download(server.url(path), out, 60000);
    EXPECT_TRUE(support::read_file(out) == data);
    EXPECT_EQ(finished, c.mismatch.empty() ? 1 : 0);
    EXPECT_EQ(g_nErrorCode.load(), c.mismatch.empty() ? ERR_SUCCESS : ERR_CHECKSUM);
    EXPECT_EQ(ErrorDetail().rfind(c.mismatch, 0), 0u) << ErrorDetail();
  }
  host.control().SetChecksum("");
}

TEST_F(Checksum, ARunAfterAMismatchFetchesTheWholeFileAgain) {
  const std::string data = support::pattern_bytes(500000, 4);
  server.route("/f", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
  ASSERT_TRUE(host.control().SetChecksum("sha1=" + std::string(40, '0')));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 0);
  ASSERT_EQ(g_nErrorCode.load(), ERR_CHECKSUM);
  const std::size_t before = server.request_count("/f");

  server.route("/f", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
  ASSERT_TRUE(host.control().SetChecksum("sha1=" + DigestHex(digest_of(data, EVP_sha1()))));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
  EXPECT_FALSE(g_pJob->m_task.m_bResume) << "nothing of the mismatching file is trusted";
  // One request a segment, the probe's going on as the first.
  EXPECT_EQ(server.request_count("/f") - before, static_cast<std::size_t>(SEGMENT_COUNT));
}

TEST_F(Checksum, AChecksumThatCannotBeUsedFailsTheNextStartAtOnce) {
  server.route("/f", Reply::ok("abc"));
  for (const char* text : {"sha256=abc", "crc32=00000000", "sha256"}) {
    SCOPED_TRACE(text);
    host.control().SetChecksum(text);
    EXPECT_EQ(host.control().m_strChecksum, text) << "kept as given";
    host.clear_events();
    host.start(server.url("/f"), dest());
    // Both events come inside the call, as for a start that cannot begin.
    EXPECT_EQ(host.count(quenlo::kEventDownloadStarted), 1);
    EXPECT_EQ(host.count(quenlo::kEventDownloadFinished), 1);
    ASSERT_TRUE(host.wait_finished());
    EXPECT_FALSE(host.finished_ok());
    EXPECT_EQ(host.control().GetErrorCode(), ERR_SETTING);
    BSTR detail = host.control().GetErrorDetail();
    const std::string text_of_detail = platform::bstr_to_string(detail);
    platform::free_bstr(detail);
    EXPECT_EQ(text_of_detail.rfind("SetChecksum: ", 0), 0u) << text_of_detail;
  }
  EXPECT_EQ(server.request_count("/f"), 0u) << "no attempt is made";
  // A usable value (none) lets the next start run.
  host.control().SetChecksum("");
  EXPECT_EQ(host.download(server.url("/f"), dest()), 1);
}

// The expected digests of `data` for sha256, md5 and sha512, spoiling the one at `wrong`
// (none when it is out of range).
std::vector<ExpectedDigest> three_digests(const std::string& data, std::size_t wrong = 3) {
  const std::pair<const char*, const EVP_MD*> algorithms[] = {
      {"sha256", EVP_sha256()}, {"md5", EVP_md5()}, {"sha512", EVP_sha512()}};
  std::vector<ExpectedDigest> digests;
  for (const auto& [name, md] : algorithms) {
    const bool spoil = digests.size() == wrong;
    ExpectedDigest d;
    std::string why;
    EXPECT_TRUE(ParseChecksum(
        std::string(name) + "=" + DigestHex(digest_of(spoil ? data + "!" : data, md)), &d, &why));
    digests.push_back(d);
  }
  return digests;
}

TEST(DigestFollower, HashesOnlyBytesOnceTheyAreFinished) {
  // The file holds other bytes everywhere at first; each piece is written before the finished
  // count moves over it, so a follower that read ahead of the count would hash the wrong bytes.
  // It is several times the follower's reading ring, and three digests are hashed at once.
  const std::string data = support::pattern_bytes(9000001, 5);
  const std::vector<ExpectedDigest> digests = three_digests(data);
  const struct {
    const char* name;
    std::vector<std::size_t> steps;  // the finished count after each write; the rest at Finish
  } cases[] = {
      {"nothing finished before the end", {}},
      {"uneven pieces", {1, 70000, 70001, 1500000, 2999999, 4194305, 8388608, 8999999}},
      {"everything finished before the end", {9000001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(support::write_file(path, std::string(data.size(), 'x')));
    std::atomic<std::int64_t> finished{0};
    CDigestFollower follower;
    ASSERT_TRUE(follower.Start(platform::system_file_system(), path,
                               static_cast<std::int64_t>(data.size()), digests,
                               [&] { return finished.load(); }));
    std::unique_ptr<platform::File> file =
        platform::system_file_system()->open(path, platform::File::kWrite, nullptr);
    ASSERT_TRUE(file);
    std::size_t written = 0;
    for (const std::size_t step : c.steps) {
      ASSERT_TRUE(file->write_at(static_cast<std::int64_t>(written), data.data() + written,
                                 step - written));
      written = step;
      finished = static_cast<std::int64_t>(step);
      follower.Poke();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(file->write_at(static_cast<std::int64_t>(written), data.data() + written,
                               data.size() - written));
    std::string detail;
    EXPECT_TRUE(follower.Finish(&detail)) << detail;
  }
}

// The system's files, telling the furthest byte read through them.
class ReadReach : public platform::FileSystem {
 public:
  std::unique_ptr<platform::File> open(const std::string& path, unsigned mode,
                                       int* error) override {
    std::unique_ptr<platform::File> file = platform::system_file_system()->open(path, mode, error);
    if (!file) return nullptr;
    return std::make_unique<Watched>(std::move(file), &reach_);
  }
  bool stat(const std::string& path, platform::FileInfo* info, int* error) override {
    return platform::system_file_system()->stat(path, info, error);
  }
  bool remove(const std::string& path, int* error) override {
    return platform::system_file_system()->remove(path, error);
  }
  std::int64_t reach() const { return reach_.load(); }

 private:
  class Watched : public platform::File {
   public:
    Watched(std::unique_ptr<platform::File> file, std::atomic<std::int64_t>* reach)
        : file_(std::move(file)), reach_(reach) {}
    bool set_length(std::int64_t length) override { return file_->set_length(length); }
    bool write_at(std::int64_t offset, const void* data, std::size_t size) override {
      return file_->write_at(offset, data, size);
    }
    std::int64_t read_at(std::int64_t offset, void* data, std::size_t size) override {
      const std::int64_t got = file_->read_at(offset, data, size);
      if (got > 0) {
        std::int64_t seen = reach_->load();
        while (offset + got > seen && !reach_->compare_exchange_weak(seen, offset + got)) {
        }
      }
      return got;
    }
    bool sync() override { return file_->sync(); }
    bool close() override { return file_->close(); }

   private:
    std::unique_ptr<platform::File> file_;
    std::atomic<std::int64_t>* reach_;
  };
  std::atomic<std::int64_t> reach_{0};
};

TEST(DigestFollower, FinishedBytesAreHashedBeforeTheEnd) {
  // What is final while the download goes on is read then, so that little is left at the end.
  support::TempDir dir;
  const std::string path = dir.file("f");
  const std::string data = support::pattern_bytes(9000001, 9);
  ASSERT_TRUE(support::write_file(path, data));
  auto files = std::make_shared<ReadReach>();
  const std::int64_t finished = 5 << 20;
  CDigestFollower follower;
  ASSERT_TRUE(follower.Start(files, path, static_cast<std::int64_t>(data.size()),
                             three_digests(data), [=] { return finished; }));
  EXPECT_TRUE(support::wait_until([&] { return files->reach() >= finished; }, 10000))
      << "read up to " << files->reach();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(files->reach(), finished) << "nothing past the finished bytes";
  std::string detail;
  EXPECT_TRUE(follower.Finish(&detail)) << detail;
  EXPECT_EQ(files->reach(), static_cast<std::int64_t>(data.size()));
}

TEST(DigestFollower, AStopEndsItWithoutAResult) {
  support::TempDir dir;
  const std::string path = dir.file("f");
  const std::string data(20000000, 'y');
  ASSERT_TRUE(support::write_file(path, data));
  const struct {
    const char* name;
    std::int64_t finished;
  } cases[] = {{"waiting for bytes", 0}, {"while hashing", 20000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CDigestFollower follower;
    const std::int64_t finished = c.finished;
    ASSERT_TRUE(follower.Start(platform::system_file_system(), path, 20000000, three_digests(data),
                               [finished] { return finished; }));
    EXPECT_TRUE(follower.Running());
    follower.Stop();
    EXPECT_FALSE(follower.Running());
  }
}

TEST(VerifyFile, EveryDigestIsCheckedOverTheWholeFile) {
  support::TempDir dir;
  const std::string path = dir.file("f");
  // Over the reading ring's size, not a whole number of its blocks.
  const std::string data = support::pattern_bytes((5u << 20) + 3, 8);
  ASSERT_TRUE(support::write_file(path, data));
  const auto length = static_cast<std::int64_t>(data.size());
  const struct {
    const char* name;
    std::size_t wrong;    // the digest spoilt; 3: none
    std::string file;     // where the file is
    std::int64_t length;  // the download's length
    std::string detail;   // empty: matches; else how the detail starts
  } cases[] = {
      {"all match", 3, path, length, ""},
      {"the last of three differs", 2, path, length,
       "checksum mismatch: expected sha512=" + DigestHex(digest_of(data + "!", EVP_sha512()))},
      {"the file is shorter", 3, path, length + 1,
       "cannot read " + path + " to verify it: the file is shorter than the download"},
      {"no file", 3, dir.file("none"), length, "cannot read " + dir.file("none") + " to verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    EXPECT_EQ(VerifyFile(*platform::system_file_system(), c.file, c.length,
                         three_digests(data, c.wrong), &detail),
              c.detail.empty());
    EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << detail;
    if (c.wrong == 2) {
      EXPECT_NE(detail.find(", got sha512=" + DigestHex(digest_of(data, EVP_sha512()))),
                std::string::npos)
          << detail;
    }
  }
}

TEST_F(Checksum, AResumedDownloadIsVerifiedOnTheFileAsItIsOnDisk) {
  const std::string data = support::pattern_bytes(2000000, 6);
  const std::string right = "sha256=" + DigestHex(digest_of(data, EVP_sha256()));
  const struct {
    const char* name;
    bool spoil;  // a byte the first run wrote is changed before the resume, far below its position
  } cases[] = {{"as the first run left it", false}, {"a byte changed meanwhile", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r" + std::to_string(&c - cases);
    const std::string out = dir.file(path.substr(1));
    // Every range gets 300000 bytes, then the connections stay silent until the stop; the
    // probe's is the first range's.
    server.route(path, {Reply::ok(data)
                            .stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 300000)
                            .times(SEGMENT_COUNT),
                        Reply::ok(data)});
    ASSERT_TRUE(host.control().SetChecksum(right));
    host.start(server.url(path), out);
    ASSERT_TRUE(server.wait_for_requests(SEGMENT_COUNT));
    const std::string record = path_of_job();
    ASSERT_TRUE(support::wait_until([&] {
      host.pump_for(5);
      return support::record_value(record, BreakLengthName(1)) == std::to_string(400000 + 300000);
    }));
    host.control().StopDownload();
    ASSERT_TRUE(host.wait_finished());
    ASSERT_EQ(g_nErrorCode.load(), ERR_FORCE_QUIT);
    ASSERT_TRUE(g_pJob->WaitForThreads(10000));
    if (c.spoil) {
      // Outside the bytes a resume compares below each position.
      std::string file = support::read_file(out);
      file[400000 + 1000] = static_cast<char>(file[400000 + 1000] ^ 0x5A);
      ASSERT_TRUE(support::write_file(out, file));
    }
    const int finished = host.download(server.url(path), out);
    EXPECT_EQ(path_of_job(), record) << "the same record resumed";
    if (!c.spoil) {
      EXPECT_EQ(finished, 1);
      EXPECT_TRUE(support::read_file(out) == data);
      continue;
    }
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(g_nErrorCode.load(), ERR_CHECKSUM);
    EXPECT_EQ(ErrorDetail().rfind("checksum mismatch: expected " + right, 0), 0u) << ErrorDetail();
  }
  host.control().SetChecksum("");
}

}  // namespace
