// Files past 4 GiB from a real nginx: byte-exact through the control, exact DownloadProgress64
// and a true DownloadProgress ratio beside it, and `quenlo get` killed outright past 2 GiB and
// run again. The source is sparse; each destination takes 4 GiB of disk while its test runs.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "control/ErrorTable.h"
#include "engine/DownloadJob.h"
#include "quenlo/quenlo.h"
#include "quenlo_command.h"
#include "support/download_host.h"
#include "support/nginx.h"
#include "support/registry_fixture.h"
#include "support/registry_sqlite.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSize = (std::int64_t{1} << 32) + 12345;
constexpr std::int64_t kMarkEvery = std::int64_t{256} << 20;
constexpr std::size_t kMarkBytes = 4096;
constexpr std::size_t kTailBytes = 12345;
constexpr std::int64_t kTailAt = kSize - static_cast<std::int64_t>(kTailBytes);
// Zero bytes checked on each side of every mark: a block at a wrong offset shows there.
constexpr std::int64_t kMargin = 64 * 1024;
// Where the interrupted run is killed: the record holds more bytes than this.
constexpr std::int64_t kKillPast = (std::int64_t{2048} + 64) << 20;
constexpr std::uint64_t kFreeSpaceNeeded = std::uint64_t{12} << 30;

// The distinct bytes of the source: a block at every 256 MiB below the tail, and the tail.
struct Mark {
  std::int64_t at;
  std::string bytes;
};
std::vector<Mark> marks() {
  std::vector<Mark> out;
  for (std::int64_t at = 0; at + static_cast<std::int64_t>(kMarkBytes) <= kTailAt;
       at += kMarkEvery) {
    out.push_back(
        {at, support::pattern_bytes(kMarkBytes, static_cast<unsigned>(at / kMarkEvery) + 1)});
  }
  out.push_back({kTailAt, support::pattern_bytes(kTailBytes, 99)});
  return out;
}

bool write_at(int fd, std::int64_t at, const std::string& bytes) {
  return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
         static_cast<ssize_t>(bytes.size());
}

// The source file of kSize bytes: zeros (holes) but for the marks.
bool make_source(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = ::ftruncate(::fileno(f), static_cast<off_t>(kSize)) == 0;
  for (const Mark& m : marks()) ok = ok && write_at(::fileno(f), m.at, m.bytes);
  return std::fclose(f) == 0 && ok;
}

// What differs in `path` from the source around each mark (the mark and kMargin zero bytes on
// each side) and in its size; empty when nothing does.
std::string marked_differences(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "cannot open " + path;
  std::string problems;
  if (::fseeko(f, 0, SEEK_END) != 0 || ::ftello(f) != kSize) problems += "wrong size\n";
  for (const Mark& m : marks()) {
    const std::int64_t from = std::max<std::int64_t>(0, m.at - kMargin);
    const std::int64_t to =
        std::min<std::int64_t>(kSize, m.at + static_cast<std::int64_t>(m.bytes.size()) + kMargin);
    std::string expected(static_cast<std::size_t>(to - from), '\0');
    expected.replace(static_cast<std::size_t>(m.at - from), m.bytes.size(), m.bytes);
    std::string got(expected.size(), '\0');
    if (::fseeko(f, static_cast<off_t>(from), SEEK_SET) != 0 ||
        std::fread(got.data(), 1, got.size(), f) != got.size() || got != expected) {
      problems += "bytes around offset " + std::to_string(m.at) + " differ\n";
    }
  }
  std::fclose(f);
  return problems;
}

// Body bytes nginx sent in the access log lines after the first `skip`.
std::int64_t bytes_sent(const std::string& log, std::size_t skip) {
  std::istringstream lines(log);
  std::int64_t total = 0;
  std::size_t index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    if (index >= skip) total += std::stoll(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits until nginx has logged every request it is serving: the log stops growing for a while
// (nginx logs a request once its client has gone).
std::size_t settled_log_lines(const support::Nginx& nginx) {
  std::size_t lines = line_count(nginx.access_log());
  for (int quiet = 0, rounds = 0; quiet < 5 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = line_count(nginx.access_log());
    quiet = now == lines ? quiet + 1 : 0;
    lines = now;
  }
  return lines;
}

// The bytes the record in the store at `db` says are in: each segment's stored position from its
// planned start. -1 while the store holds no positions.
std::int64_t recorded_bytes(const std::string& db) {
  // Every byte outside what the slots still miss, [BreakLengthN, end of slot N), is in.
  std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
  PlanSegments(kSize, from, to);
  const std::string out = support::sqlite_command(
      db,
      "SELECT name, data FROM reg_entries WHERE name LIKE 'BreakLength_' OR name LIKE "
      "'ToLength_' ORDER BY name");
  if (out == "<error>" || out.empty()) return -1;
  bool any = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos || bar < 1) return -1;
    const int i = line[bar - 1] - '0';
    if (i < 0 || i >= SEGMENT_COUNT) return -1;
    const std::int64_t value = std::stoll(line.substr(bar + 1));
    if (line.rfind("BreakLength", 0) == 0) {
      from[i] = value;
      any = true;
    } else {
      to[i] = value;
    }
  }
  if (!any) return -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> missing;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    const std::int64_t stop = SegmentStopOffset(i, to[i], kSize);
    if (from[i] < stop) missing.emplace_back(from[i], stop);
  }
  std::sort(missing.begin(), missing.end());
  std::int64_t gap = 0;
  std::int64_t covered = 0;
  for (const auto& [a, b] : missing) {
    if (b > std::max(a, covered)) gap += b - std::max(a, covered);
    covered = std::max(covered, b);
  }
  return kSize - gap;
}

class LargeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(out_.path().c_str(), &fs), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free < kFreeSpaceNeeded) {
      GTEST_SKIP() << "needs 12 GiB free at " << out_.path() << ", has " << (free >> 20) << " MiB";
    }
    ASSERT_TRUE(make_source(www_.file("big.bin")));
  }

  support::TempDir www_;
  support::TempDir out_;
};

TEST_F(LargeFile, ByteExactWithExactAndScaledProgress) {
  START_NGINX(nginx, www_.path());
  support::ScopedRegistry registry;
  const std::string dest = out_.file("big.bin");
  {
    support::DownloadHost host;
    ASSERT_EQ(host.download(nginx.url("/big.bin"), dest, 120000), 1)
        << "error code " << g_nErrorCode.load();

    // Each DownloadProgress comes with a DownloadProgress64 right after it.
    std::vector<std::pair<std::int32_t, std::int32_t>> scaled;
    std::vector<std::pair<std::int64_t, std::int64_t>> exact;
    for (const auto& e : host.events()) {
      if (e.dispid == quenlo::kEventDownloadProgress && e.args.size() == 2) {
        scaled.emplace_back(std::get<std::int32_t>(e.args[0]), std::get<std::int32_t>(e.args[1]));
      } else if (e.dispid == quenlo::kEventDownloadProgress64 && e.args.size() == 2) {
        exact.emplace_back(std::get<std::int64_t>(e.args[0]), std::get<std::int64_t>(e.args[1]));
      }
    }
    ASSERT_FALSE(exact.empty());
    ASSERT_EQ(scaled.size(), exact.size());
    EXPECT_EQ(exact.back(), std::make_pair(kSize, kSize));
    for (std::size_t i = 0; i < exact.size(); ++i) {
      SCOPED_TRACE("report " + std::to_string(i));
      const auto [down, total] = exact[i];
      EXPECT_EQ(total, kSize);
      EXPECT_GE(down, 1);
      EXPECT_LE(down, total);
      if (i > 0) {
        EXPECT_GE(down, exact[i - 1].first) << "progress never goes back";
      }
      const auto [down32, total32] = scaled[i];
      EXPECT_EQ(total32, kSize >> 2) << "the total is shifted by the fewest bits that fit";
      EXPECT_GE(down32, 1);
      EXPECT_LE(down32, total32);
      const double truth = static_cast<double>(down) / static_cast<double>(total);
      EXPECT_NEAR(static_cast<double>(down32) / total32, truth, 0.01);
    }
  }
  EXPECT_EQ(marked_differences(dest), "");
  std::remove(dest.c_str());
}

TEST_F(LargeFile, KilledPastTwoGibibytesThenResumedByteExact) {
  // Each answer's first 384 MiB at full speed, then slow enough that the record's positions,
  // which wait for the destination's bytes to reach the disk, catch up with the transfer before
  // it ends.
  START_NGINX(nginx, www_.path(), "30m", "384m");
  support::TempDir store;
  const std::vector<std::string> env{"XDG_DATA_HOME=" + store.path()};
  const std::string db = store.path() + "/quenlo/registry.db";
  const std::string url = nginx.url("/big.bin");
  const std::string dest = out_.file("big.bin");

  support::QuenloProcess first;
  ASSERT_TRUE(first.start({"get", url, dest}, env));
  // Killed once the store says more than 2 GiB are in.
  std::int64_t recorded = -1;
  const bool past = support::wait_until(
      [&] {
        std::this_thread::sleep_for(100ms);
        recorded = recorded_bytes(db);
        return recorded > kKillPast || first.wait(0) >= 0;
      },
      120000);
  ASSERT_TRUE(past) << "the record never got past 2 GiB; it holds " << recorded;
  ASSERT_TRUE(first.kill(SIGKILL)) << "the first run ended by itself: " << first.err();
  EXPECT_EQ(first.wait(), 128 + SIGKILL);
  // What the store holds once nobody writes it; at least what was seen above.
  recorded = recorded_bytes(db);
  ASSERT_GT(recorded, kKillPast);
  ASSERT_LT(recorded, kSize);
  const std::size_t before = settled_log_lines(nginx);

  const support::CommandResult again = support::run_quenlo({"get", url, dest}, env, 120000);
  ASSERT_EQ(again.status, 0) << again.err;
  // The outcome line counts exact bytes, from DownloadProgress64.
  EXPECT_EQ(again.out.rfind("Success: " + dest + " (" + std::to_string(kSize) + " bytes", 0), 0u)
      << again.out;
  EXPECT_EQ(marked_differences(dest), "");
  // Resumed from the record, not from the first byte: what it fetched is about what was missing,
  // plus what the server had sent ahead on connections cut when workers took over each other's
  // ranges (a few MiB each on loopback).
  const std::int64_t resumed = bytes_sent(nginx.access_log(), before);
  EXPECT_LE(resumed, kSize - recorded + (std::int64_t{128} << 20)) << "recorded " << recorded;
  std::remove(dest.c_str());
}

}  // namespace
