// A download process killed with SIGKILL at any moment resumes to a byte-exact file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>

#include "support/child_process.h"
#include "support/download_host.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

// Downloads $QUENLO_TEST_URL into $QUENLO_TEST_DEST, resuming what an earlier run left.
const support::ChildRole kDownloader("downloader", support::download_from_environment);

// Kills the process downloading `url` into `dest` `rounds` times after a random delay drawn
// from [min_ms, max_ms] (seeded: every run lands the same kills), then lets a last run finish
// and compares the file with `data`.
void KillRunsThenFinish(const std::vector<std::string>& env, const std::string& dest,
                        const std::string& data, int rounds, int min_ms, int max_ms,
                        unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(min_ms, max_ms);
  for (int round = 0; round < rounds; ++round) {
    const int status = support::run_role_killed_after("downloader", env, kill_after_ms(random));
    EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << "round " << round << ": " << status;
  }
  support::ChildProcess last;
  ASSERT_TRUE(last.start_role("downloader", env));
  ASSERT_EQ(last.wait(120000), 0);
  EXPECT_TRUE(support::read_file(dest) == data) << "file differs after resumes";
}

// Serves `data` from an nginx held to `rate` a connection, kills the downloading process
// `rounds` times after a random delay drawn from [min_ms, max_ms] (seeded: every run lands the
// same kills), then lets a last run finish and compares the file with `data`.
void KillThenResume(const std::string& data, const char* rate, int rounds, int min_ms, int max_ms,
                    unsigned seed) {
  support::ScopedRegistry registry;
  support::TempDir files;
  ASSERT_TRUE(support::write_file(files.file("f.bin"), data));
  support::Nginx nginx(files.path(), rate);
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  support::TempDir out;
  const std::vector<std::string> env = {registry.environment_entry(),
                                        "QUENLO_TEST_URL=" + nginx.url("/f.bin"),
                                        "QUENLO_TEST_DEST=" + out.file("f.bin")};
  KillRunsThenFinish(env, out.file("f.bin"), data, rounds, min_ms, max_ms, seed);
}

TEST(KillAndResume, EveryKillPointResumesToAByteExactFile) {
  // About a second for the whole file over five connections: room to land kills mid-transfer.
  KillThenResume(support::pattern_bytes(4 << 20, 11), "1m", 5, 50, 700, 20261222);
}

TEST(KillAndResume, ASmallFileKilledMidwayResumesToAByteExactFile) {
  // One connection carries a file this small; about half a second at this rate.
  KillThenResume(support::pattern_bytes(200000, 12), "400k", 3, 30, 400, 20261223);
}

TEST(KillAndResume, AFileFromAServerThatIgnoresRangesResumesToAByteExactFile) {
  // Every resume reads back over one connection what the file already holds: the bytes below
  // each position are compared as they pass by, the rest written.
  support::ScopedRegistry registry;
  const std::string data = support::pattern_bytes(3 << 20, 13);
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/f.bin", support::Reply::ok(data)
                             .range(support::RangeMode::kIgnore)
                             .field("Last-Modified", "Mon, 04 Jan 2027 10:00:00 GMT")
                             .rate(2 << 20));
  support::TempDir out;
  const std::vector<std::string> env = {registry.environment_entry(),
                                        "QUENLO_TEST_URL=" + server.url("/f.bin"),
                                        "QUENLO_TEST_DEST=" + out.file("f.bin")};
  // About a second and a half for the whole file: each kill lands once some of it is in.
  KillRunsThenFinish(env, out.file("f.bin"), data, 3, 400, 900, 20270104);
}

TEST(KillAndResume, AReplyOfUnknownSizeStartsAgainFromItsFirstByteAndEndsByteExact) {
  // A reply without a size cannot resume: each run after a kill asks for the file from byte 0
  // and writes it whole, over what the killed run left.
  const std::string data = support::pattern_bytes(3 << 20, 14);
  const struct {
    const char* name;
    support::Reply reply;
  } cases[] = {
      {"chunked", support::Reply::ok(data).chunked(65536)},
      {"ended by the close", support::Reply::ok(data).no_content_length()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedRegistry registry;
    support::HttpServer server;
    ASSERT_TRUE(server.ok());
    server.route("/f.bin",
                 support::Reply(c.reply).range(support::RangeMode::kIgnore).rate(2 << 20));
    support::TempDir out;
    const std::vector<std::string> env = {registry.environment_entry(),
                                          "QUENLO_TEST_URL=" + server.url("/f.bin"),
                                          "QUENLO_TEST_DEST=" + out.file("f.bin")};
    KillRunsThenFinish(env, out.file("f.bin"), data, 3, 400, 900, 20270105);
    for (const std::int64_t start : support::requested_starts(server.requests("/f.bin"))) {
      EXPECT_LE(start, 0) << "a run asked from past the first byte (-1: no Range)";
    }
  }
}

}  // namespace
