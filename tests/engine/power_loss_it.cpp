// A power loss at any instant leaves a record that claims only bytes the disk still holds, and
// the next run resumes to a byte-exact file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "control/QuenloCtrl.h"
#include "records/RecordLayout.h"
#include "records/RecordStore.h"
#include "support/child_process.h"
#include "support/download_fixture.h"
#include "support/download_host.h"
#include "support/fault_file_system.h"
#include "support/http_server.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using Crash = support::FaultFileSystem::CrashPoint;

// Downloads $QUENLO_TEST_URL into $QUENLO_TEST_DEST. With $QUENLO_TEST_CRASH ("POINT N", POINT a
// number of FaultFileSystem::CrashPoint) the files lose every unsynced byte at that point and
// the process dies there.
const support::ChildRole kPowerLossDownloader("power-loss-downloader", [] {
  const char* url = std::getenv("QUENLO_TEST_URL");
  const char* dest = std::getenv("QUENLO_TEST_DEST");
  const char* crash = std::getenv("QUENLO_TEST_CRASH");
  if (url == nullptr || dest == nullptr) return 2;
  support::DownloadHost host;
  if (crash != nullptr) {
    int point = 0;
    int n = 0;
    if (std::sscanf(crash, "%d %d", &point, &n) != 2) return 2;
    auto files = std::make_shared<support::FaultFileSystem>();
    files->crash_at(static_cast<Crash>(point), n);
    host.control().SetFileSystem(files);
  }
  return host.download(url, dest, 60000) == 1 ? 0 : 1;
});

TEST(PowerLoss, TheRecordNeverClaimsBytesThePowerLossTook) {
  support::ScopedRegistry registry;
  support::TempDir dir;
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = support::pattern_bytes(8 << 20, 13);
  // Every segment stops after 100000 bytes for longer than a worker keeps bytes unwritten and a
  // record flush interval, so positions are committed while bytes are still unsynced; then the
  // rest comes in writes of a mebibyte: three writes a segment, the first five while stalled.
  const auto script = std::vector<support::Reply>{
      support::split_probe(support::Reply::ok(data)),
      support::Reply::ok(data).stall(support::Stall::kInBody, std::chrono::milliseconds(1500),
                                     100000)};
  const struct {
    const char* name;
    Crash point;
    int n;
  } cases[] = {
      {"the first write, before any position is committed", Crash::kWrite, 1},
      {"a write after the first commit", Crash::kWrite, 6},
      {"a late write", Crash::kWrite, 13},
      {"inside the first sync", Crash::kSync, 1},
      {"after the first sync, before its commit", Crash::kAfterSync, 1},
      {"inside the second sync", Crash::kSync, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/p" + std::to_string(&c - cases);
    const std::string dest = dir.file(path.substr(1));
    server.route(path, script);
    const std::vector<std::string> env = {registry.environment_entry(),
                                          "QUENLO_TEST_URL=" + server.url(path),
                                          "QUENLO_TEST_DEST=" + dest};
    std::vector<std::string> crashing = env;
    crashing.push_back("QUENLO_TEST_CRASH=" + std::to_string(static_cast<int>(c.point)) + " " +
                       std::to_string(c.n));
    support::ChildProcess child;
    ASSERT_TRUE(child.start_role("power-loss-downloader", crashing));
    ASSERT_EQ(child.wait(60000), 128 + SIGKILL) << "the crash point was never reached";

    std::string key;
    if (FindRecord(server.url(path), dest, key) != FALSE) {
      EXPECT_EQ(support::unfounded_claims(std::string(kRecordPathPrefix) + key,
                                          support::read_file(dest), data),
                "");
    }
    support::ChildProcess resume;
    ASSERT_TRUE(resume.start_role("power-loss-downloader", env));
    ASSERT_EQ(resume.wait(60000), 0);
    EXPECT_TRUE(support::read_file(dest) == data) << "file differs after the resume";
  }
}

}  // namespace
