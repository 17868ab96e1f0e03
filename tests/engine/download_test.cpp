// Whole downloads against the scripted server: probe, plan, workers, record and events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/automation/automation.h"
#include "platform/os/clock.h"
#include "platform/store/registry.h"
#include "platform/testing/faults.h"
#include "quenlo/quenlo.h"
#include "records/RecordStore.h"
#include "records/RegistryKey.h"
#include "support/child_process.h"
#include "support/download_fixture.h"
#include "support/registry_sqlite.h"

namespace {

using support::Reply;

std::string detail_of(CQuenloCtrl& control) {
  BSTR text = control.GetErrorDetail();
  std::string out = platform::bstr_to_string(text);
  platform::free_bstr(text);
  return out;
}

using Download = support::DownloadTest;
using support::record_exists;
using support::record_value;

TEST_F(Download, CleanDownloadIsByteExactAndCompletesItsRecord) {
  const std::string data = support::pattern_bytes(1000003);
  server.route("/file.bin", {support::split_probe(Reply::ok(data)), Reply::ok(data)});
  ASSERT_EQ(host.download(server.url("/file.bin"), dest()), 1);
  EXPECT_EQ(g_nErrorCode.load(), ERR_SUCCESS);
  EXPECT_TRUE(support::read_file(dest()) == data);
  EXPECT_FALSE(record_exists(path_of_job())) << "a complete record is deleted";
  EXPECT_EQ(host.count(quenlo::kEventDownloadStarted), 1);
  const auto progress = host.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(1000003, 1000003));
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1].first, progress[i].first) << "progress never goes back";
  }
  // One request a segment: the probe's asks from the first byte and goes on as segment 0's,
  // every other names its range's end.
  const auto requests = server.requests("/file.bin");
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests.front().field("Range"), "bytes=0-");
  std::vector<std::string> ranges;
  for (std::size_t i = 1; i < requests.size(); ++i) ranges.push_back(requests[i].field("Range"));
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=200000-399999", "bytes=400000-599999",
                                              "bytes=600000-799999", "bytes=800000-1000002"}));
}

TEST_F(Download, AFileBelowTheStealMinimumGoesOverTheProbesConnectionAlone) {
  // Each probe's answer pauses after its first kilobyte, as a slow connection would: below 256 KiB
  // the file still goes over that one connection (the server sees one connection and one
  // request; its answer goes on after a tenth of a second); from there the planned ranges get
  // connections of their own (the probe's answer goes on once they ask).
  const std::int64_t big = (256 << 10) + 1;
  const std::int64_t q = big / SEGMENT_COUNT;
  const struct {
    std::int64_t length;
    std::vector<std::string> ranges;  // the Range fields the server saw, sorted
  } cases[] = {
      {3, {"bytes=0-"}},
      {1003, {"bytes=0-"}},
      {(256 << 10) - 1, {"bytes=0-"}},
      {big,
       {"bytes=0-", "bytes=" + std::to_string(q) + "-" + std::to_string(2 * q - 1),
        "bytes=" + std::to_string(2 * q) + "-" + std::to_string(3 * q - 1),
        "bytes=" + std::to_string(3 * q) + "-" + std::to_string(4 * q - 1),
        // The last range asks up to the file's last byte, not one past it.
        "bytes=" + std::to_string(4 * q) + "-" + std::to_string(big - 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string data = support::pattern_bytes(static_cast<std::size_t>(c.length), 7);
    const std::string path = "/f" + std::to_string(c.length);
    const Reply slow = Reply::ok(data)
                           .stall(support::Stall::kInBody, std::chrono::milliseconds(100), 1024)
                           .times(1);
    const bool splits = c.ranges.size() > 1;
    server.route(path, {splits ? support::split_probe(Reply::ok(data)) : slow, Reply::ok(data)});
    const std::string out = dir.file("out" + std::to_string(c.length));
    ASSERT_EQ(host.download(server.url(path), out), 1);
    EXPECT_TRUE(support::read_file(out) == data);
    EXPECT_FALSE(record_exists(path_of_job()));
    std::vector<std::string> ranges;
    for (const auto& r : server.requests(path)) ranges.push_back(r.field("Range"));
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::string> expected = c.ranges;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranges, expected);
  }
}

TEST_F(Download, AFarServersFastAnswerCarriesTheWholeFileOverTheProbesConnection) {
  // The probe's answer takes 300 ms to begin, as from a far server, then comes at once: new
  // connections would need about as long for their first byte, by when this one has the file.
  // The verdict rests on a sample of a few milliseconds of the connection's speed, and a worker
  // that a loaded machine leaves unscheduled through the sample looks stalled and splits the
  // file (the verdict's own cases are in take_over_test.cpp): of three runs, one must keep the
  // file on the probe's connection, and every run must give the file.
  const std::string data = support::pattern_bytes(600000, 8);
  bool kept = false;
  for (int run = 0; run < 3 && !kept; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string path = "/f" + std::to_string(run);
    server.route(path, {Reply::ok(data)
                            .stall(support::Stall::kBeforeHeader, std::chrono::milliseconds(300))
                            .times(1),
                        Reply::ok(data)});
    const std::string out = dir.file("out" + std::to_string(run));
    ASSERT_EQ(host.download(server.url(path), out), 1);
    EXPECT_TRUE(support::read_file(out) == data);
    EXPECT_FALSE(record_exists(path_of_job()));
    const auto requests = server.requests(path);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().field("Range"), "bytes=0-");
    if (requests.size() != 1u) continue;
    kept = true;
    for (int i = 1; i < SEGMENT_COUNT; ++i) {
      EXPECT_GE(g_pJob->m_segs[i].m_nCurrent.load(), 600000) << "slot " << i << " was emptied";
    }
  }
  EXPECT_TRUE(kept) << "no run kept the file on the probe's connection";
}

TEST_F(Download, InterimRepliesAndFoldedFieldsBeforeEveryAnswerStillGiveTheFile) {
  // The probe and every range's connection get the same kind of answer.
  const std::string data = support::pattern_bytes(1000003, 4);
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"interim replies",
       Reply::ok(data).interim("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                               "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n")},
      {"folded field", Reply::ok(data).field("X-Long", "a\r\n b").field("ETag", "\"v\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f" + std::to_string(&c - cases);
    server.route(path, {support::split_probe(c.reply), c.reply});
    const std::string out = dir.file(path.substr(1));
    ASSERT_EQ(host.download(server.url(path), out), 1) << detail_of(host.control());
    EXPECT_TRUE(support::read_file(out) == data);
    EXPECT_EQ(g_pJob->m_task.m_nTimeout.load(), 5000) << "the first probe attempt succeeds";
    EXPECT_EQ(server.request_count(path), 5u) << "no range is asked twice";
  }
}

TEST_F(Download, FirstAnswerWithSizeEndsTheProbeAtOnce) {
  server.route("/f", Reply::ok(support::pattern_bytes(1000)));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_EQ(g_pJob->m_task.m_nTimeout.load(), 5000);
}

TEST_F(Download, RedirectIsFollowedAndTheRecordKeepsTheHostsUrl) {
  const std::string data = support::pattern_bytes(500000);
  server.route("/old", Reply::redirect(302, server.url("/new")));
  server.route("/new",
               Reply::ok(data).stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 1000));
  host.start(server.url("/old"), dest());
  ASSERT_TRUE(server.wait_for_requests(6));
  host.pump_for(50);
  const std::string path = path_of_job();
  EXPECT_EQ(record_value(path, "URL"), server.url("/old"));
  EXPECT_EQ(record_value(path, "FileLength"), "500000");
  EXPECT_EQ(g_pJob->m_task.m_nTimeout.load(), 6000) << "two probe attempts";
  EXPECT_EQ(server.request_count("/old"), 1u);
  EXPECT_EQ(server.request_count("/new"), 5u) << "the workers ask the redirected address";
  server.release();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_TRUE(host.finished_ok());
  EXPECT_TRUE(support::read_file(dest()) == data);
}

TEST_F(Download, OpeningValuesOfANewRecordAreStoredAtOnce) {
  // A process killed during the probe must leave a record that the next start finds.
  server.route("/f", Reply::ok("abc").stall(support::Stall::kBeforeHeader));
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(support::sqlite_command(registry.database_path(),
                                    "SELECT data FROM reg_entries WHERE name = 'URL'"),
            server.url("/f"));
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
}

TEST_F(Download, ProbeFailures) {
  const struct {
    const char* name;
    Reply reply;
    std::size_t requests;
  } cases[] = {
      {"500 ends at once", Reply::status_only(500), 1},
      {"404 every time", Reply::status_only(404), 10},
      {"503 every time", Reply::status_only(503), 10},
      {"200 with a size that is no number",
       Reply::ok("abc").no_content_length().field("Content-Length", "3x"), 10},
      {"size of 2^63",
       Reply::ok("abc").no_content_length().field("Content-Length", "9223372036854775808"), 10},
      {"negative size", Reply::ok("abc").no_content_length().field("Content-Length", "-3"), 10},
      {"silent server", Reply::ok("abc").stall(support::Stall::kBeforeHeader), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers that come at once get the usual pace (a first wait of 550 ms real); only a silent
    // server, whose every attempt waits out its bound, runs fast.
    const bool silent = c.reply.stall_at == support::Stall::kBeforeHeader;
    platform::testing::set_clock_speedup(silent ? 100 : 10);
    const std::string path = "/p" + std::to_string(&c - cases);
    server.route(path, c.reply);
    host.clear_events();
    ASSERT_EQ(host.download(server.url(path), dir.file(path.substr(1))), 0);
    EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
    EXPECT_EQ(server.request_count(path), c.requests);
    EXPECT_TRUE(record_exists(path_of_job())) << "a failed download keeps its record";
  }
}

TEST_F(Download, RedirectsThatCannotBeFollowedFailAndSayWhy) {
  // Whatever the target, the server would answer it as plain HTTP with this file: nothing of it
  // may become the destination.
  server.route("/", Reply::ok("the site's index page"));
  server.route("/x", Reply::ok("not the file"));
  const std::string port = std::to_string(server.port());
  const struct {
    const char* name;
    Reply reply;
    std::string detail;  // how the failure's detail begins
  } cases[] = {
      {"ftp", Reply::redirect(302, "ftp://127.0.0.1:" + port + "/x"),
       "redirect to the unsupported scheme ftp: HTTP 302 Found from "},
      {"file", Reply::redirect(301, "file:///etc/passwd"),
       "redirect to the unsupported scheme file: HTTP 301 Moved Permanently from "},
      {"gopher", Reply::redirect(302, "gopher://127.0.0.1:" + port + "/x"),
       "redirect to the unsupported scheme gopher: "},
      {"empty Location", Reply::redirect(302, ""), "redirect without a target: HTTP 302 Found"},
      {"no Location", Reply::status_only(303), "redirect without a target: HTTP 303 See Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r" + std::to_string(&c - cases);
    server.route(path, c.reply);
    const std::string out = dir.file(path.substr(1));
    ASSERT_EQ(host.download(server.url(path), out), 0);
    EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
    const std::string detail = detail_of(host.control());
    EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail) << detail;
    EXPECT_EQ(server.request_count(path), 10u) << "each attempt is a failed one";
    EXPECT_EQ(server.request_count("/"), 0u);
    EXPECT_EQ(server.request_count("/x"), 0u);
    EXPECT_EQ(g_pJob->m_task.m_strUrl, server.url(path)) << "the address stays";
  }
}

TEST_F(Download, AStartAddressOfAnotherSchemeFailsAtOnce) {
  server.route("/x", Reply::ok("not the file"));
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"ftp://127.0.0.1:" + port + "/x", std::string("file:///etc/hosts"),
                                 "gopher://127.0.0.1:" + port + "/x"}) {
    SCOPED_TRACE(url);
    host.clear_events();
    host.start(url, dest());
    // Both events come inside the call.
    EXPECT_EQ(host.count(quenlo::kEventDownloadStarted), 1);
    EXPECT_EQ(host.count(quenlo::kEventDownloadFinished), 1);
    ASSERT_TRUE(host.wait_finished());
    EXPECT_FALSE(host.finished_ok());
    EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
    const std::string scheme = url.substr(0, url.find(':'));
    EXPECT_EQ(detail_of(host.control()),
              "unsupported scheme " + scheme + " in " + url + ": only http and https are fetched");
    EXPECT_NE(::access(dest().c_str(), F_OK), 0) << "no destination is made";
  }
  EXPECT_EQ(server.request_count("/x"), 0u);
}

TEST_F(Download, NoContentRepliesAreAnEmptyFile) {
  // 204 and 205 carry no content by definition, with or without a length saying so.
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"204", Reply::status_only(204).no_content_length()},
      {"204 with Content-Length 0", Reply::status_only(204)},
      {"205 ended by the close", Reply::status_only(205).no_content_length()},
      {"205 with Content-Length 0", Reply::status_only(205)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/n" + std::to_string(&c - cases);
    server.route(path, c.reply);
    const std::string out = dir.file(path.substr(1));
    ASSERT_TRUE(support::write_file(out, "an older file's bytes"));
    ASSERT_EQ(host.download(server.url(path), out), 1) << detail_of(host.control());
    EXPECT_EQ(g_nErrorCode.load(), ERR_SUCCESS);
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(server.request_count(path), 1u) << "one answer is enough";
    EXPECT_FALSE(record_exists(path_of_job()));
  }
}

TEST_F(Download, DroppedConnectionResumesFromThePositionReached) {
  const std::string data = support::pattern_bytes(400000);
  server.route("/f", {support::split_probe(Reply::ok(data)),       // probe
                      Reply::ok(data).drop_after(70000).times(5),  // the next five requests
                      Reply::ok(data)});
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
  // A dropped request is followed by one that goes on where the drop left off (70000 bytes into
  // its segment), never by one from the segment's start again.
  const auto requests = server.requests("/f");
  EXPECT_LE(requests.size(), 11u);
  std::map<long, int> starts;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const std::string range = requests[i].field("Range");
    ++starts[range.empty() ? 0 : std::stol(range.substr(6))];
  }
  int resumed = 0;
  for (const auto& [start, count] : starts) {
    EXPECT_EQ(count, 1) << "two requests from " << start;
    EXPECT_TRUE(start % 80000 == 0 || start % 80000 == 70000) << start;
    resumed += start % 80000 == 70000 ? 1 : 0;
  }
  EXPECT_GE(resumed, 1);
}

TEST_F(Download, ServerIgnoringRangeStillGivesAByteExactFile) {
  const std::string data = support::pattern_bytes(300001);
  server.route("/f", Reply::ok(data).range(support::RangeMode::kIgnore));
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
}

TEST_F(Download, ShiftedPartialContentIsNeverWrittenAtTheWrongOffset) {
  const std::string data = support::pattern_bytes(300000);
  server.route(
      "/f", {Reply::ok(data).times(1),
             Reply::ok(data).range(support::RangeMode::kShifted, 1000).times(8), Reply::ok(data)});
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_TRUE(support::read_file(dest()) == data);
}

TEST_F(Download, InterruptedRunResumesOnlyTheMissingRanges) {
  const std::string data = support::pattern_bytes(1000000);
  server.route("/f", {Reply::ok(data)
                          .stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 100000)
                          .times(5),
                      Reply::ok(data)});
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(server.wait_for_requests(5));
  const std::string path = path_of_job();
  // Wait until every worker has written and stored the bytes it got before the stall (gathered
  // bytes reach the file once no more have come for the flush delay).
  ASSERT_TRUE(support::wait_until([&] {
    host.pump_for(5);
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      if (record_value(path, "BreakLength" + std::to_string(i)) !=
          std::to_string(i * 200000 + 100000)) {
        return false;
      }
    }
    return true;
  }));
  long breaks[SEGMENT_COUNT];
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    breaks[i] = std::stol(record_value(path, "BreakLength" + std::to_string(i)));
    EXPECT_EQ(breaks[i], i * 200000 + 100000) << "segment " << i;
  }
  host.control().StopDownload();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_FALSE(host.finished_ok());
  EXPECT_EQ(g_nErrorCode.load(), ERR_FORCE_QUIT);
  ASSERT_TRUE(record_exists(path));
  EXPECT_EQ(record_value(path, "Percent").back(), '%');

  const std::size_t before = server.request_count("/f");
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1);
  EXPECT_EQ(path_of_job(), path) << "the same record resumes";
  EXPECT_TRUE(support::read_file(dest()) == data);
  auto all = server.requests("/f");
  std::vector<support::RecordedRequest> second(all.begin() + static_cast<long>(before), all.end());
  // The probe asks for the first range still missing and goes on as its transfer: one request
  // for each range, from where it stood.
  auto starts = support::requested_starts(second);
  EXPECT_EQ(second.front().field("Range"), "bytes=100000-199999");
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<long>(std::begin(breaks), std::end(breaks))));
}

// A record of a download of `length` bytes into `dest` with the stored positions `breaks` and
// ends `to`, as a run that ended there leaves it.
void StoreRecord(const std::string& url, const std::string& dest, std::int64_t length,
                 const char* percent, const std::string (&breaks)[SEGMENT_COUNT],
                 const std::int64_t (&to)[SEGMENT_COUNT]) {
  PrepareStore();
  CreateRecord(RecordPath(0), 0);
  CRegistryKey key;
  ASSERT_TRUE(key.OpenKey(HKEY_CURRENT_USER, RecordPath(0)));
  key.SetStringValue(kValueFileName, dest);
  key.SetStringValue(kValueUrl, url);
  key.SetStringValue(kValuePercent, percent);
  key.SetStringValue(kValueFileLength, FormatLong(length));
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    key.SetStringValue(BreakLengthName(i), breaks[i]);
    key.SetStringValue(ToLengthName(i), FormatLong(to[i]));
  }
  key.CloseKey();
  ASSERT_TRUE(platform::flush_registry() == platform::RegStatus::ok);
}

// A record whose segments before the last are complete and whose last one stands at
// `last_break`, as a run stopped there leaves it.
void StoreStoppedRecord(const std::string& url, const std::string& dest, std::int64_t length,
                        const std::string& last_break) {
  std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
  PlanSegments(length, from, to);
  std::string breaks[SEGMENT_COUNT];
  for (int i = 0; i < SEGMENT_COUNT; ++i) breaks[i] = i < 4 ? FormatLong(to[i] + 1) : last_break;
  StoreRecord(url, dest, length, "99%", breaks, to);
}

// A destination of `length` bytes that takes no disk space (zeros).
void MakeSparseFile(const std::string& file, std::int64_t length) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(length)), 0);
  std::fclose(f);
}

// The `size` bytes of `file` at `offset`.
std::string ReadAt(const std::string& file, std::int64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return {};
  const bool ok = ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                  std::fread(out.data(), 1, size, f) == size;
  std::fclose(f);
  return ok ? out : std::string();
}

TEST_F(Download, ResumePastFourGibibytesWritesAtTheRecordedOffset) {
  constexpr std::int64_t kLength = (std::int64_t{1} << 32) + 12345;
  constexpr std::int64_t kBreak = kLength - 70000;
  const std::string tail = support::pattern_bytes(100000, 7);
  server.route("/big", Reply::made_body(kLength, tail));
  MakeSparseFile(dest(), kLength);
  StoreStoppedRecord(server.url("/big"), dest(), kLength, FormatLong(kBreak));

  ASSERT_EQ(host.download(server.url("/big"), dest()), 1) << detail_of(host.control());
  EXPECT_EQ(path_of_job(), RecordPath(0)) << "the record resumed";
  // Only the missing bytes were asked for, by the probe whose connection fetched them, and they
  // landed at their own offset.
  const auto requests = server.requests("/big");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].field("Range"),
            "bytes=" + std::to_string(kBreak) + "-" + std::to_string(kLength - 1));
  EXPECT_TRUE(ReadAt(dest(), kBreak, 70000) == tail.substr(30000));
  EXPECT_EQ(ReadAt(dest(), kBreak - 30000, 30000), std::string(30000, '\0'))
      << "bytes below the recorded position are not written again";
  // DownloadProgress carries the counts shifted until they fit: here by two bits.
  const auto progress = host.progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(static_cast<std::int32_t>(kLength >> 2),
                                            static_cast<std::int32_t>(kLength >> 2)));
  // DownloadProgress64 beside it, every time, with the exact counts.
  const auto exact = host.progress64();
  ASSERT_EQ(exact.size(), progress.size());
  EXPECT_EQ(exact.back(), std::make_pair(kLength, kLength));
}

TEST_F(Download, RecordWithUnusablePositionsStartsAgainFromTheFirstByte) {
  const std::string data = support::pattern_bytes(100000, 3);
  server.route("/f", Reply::ok(data));
  // Each would otherwise claim bytes that were never fetched.
  for (const char* value : {"99999999999999999999", "200000", "-5", "none"}) {
    SCOPED_TRACE(value);
    MakeSparseFile(dest(), static_cast<std::int64_t>(data.size()));
    StoreStoppedRecord(server.url("/f"), dest(), static_cast<std::int64_t>(data.size()), value);
    ASSERT_EQ(host.download(server.url("/f"), dest()), 1) << detail_of(host.control());
    EXPECT_TRUE(support::read_file(dest()) == data);
  }
}

// A record holding the positions `from` and ends `to`, as a run killed there leaves it.
void StorePositions(const std::string& url, const std::string& dest, std::int64_t length,
                    const std::int64_t (&from)[SEGMENT_COUNT],
                    const std::int64_t (&to)[SEGMENT_COUNT]) {
  std::string breaks[SEGMENT_COUNT];
  for (int i = 0; i < SEGMENT_COUNT; ++i) breaks[i] = FormatLong(from[i]);
  StoreRecord(url, dest, length, "10%", breaks, to);
}

TEST_F(Download, RecordWhosePositionsCannotDescribeTheFileStartsAgainFromTheFirstByte) {
  // A file of 100000 bytes in five ranges of 20000, nothing of it fetched: each case puts a
  // position past its range's end, so that the record would count bytes as written that no
  // range still asks for.
  constexpr std::int64_t kLength = 100000;
  constexpr std::int64_t kPlanned = INT64_MIN;
  const std::string data = support::pattern_bytes(kLength, 9);
  server.route("/f", Reply::ok(data));
  const struct {
    const char* name;
    int slot;
    std::int64_t position;  // kPlanned: as planned
    std::int64_t end;       // kPlanned: as planned
  } cases[] = {
      {"an end below its range's start", 2, kPlanned, 30000},
      {"a position past its range's end", 1, 50000, kPlanned},
      {"the last slot's position past its exclusive end", 4, kLength, 90000},
      {"an empty range's end below a position", 3, kPlanned, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeSparseFile(dest(), kLength);
    std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
    PlanSegments(kLength, from, to);
    if (c.position != kPlanned) from[c.slot] = c.position;
    if (c.end != kPlanned) to[c.slot] = c.end;
    StorePositions(server.url("/f"), dest(), kLength, from, to);
    ASSERT_EQ(host.download(server.url("/f"), dest()), 1) << detail_of(host.control());
    EXPECT_TRUE(support::read_file(dest()) == data) << "the file has holes";
  }
}

TEST_F(Download, RecordKilledBetweenTheStepsOfATakeOverResumes) {
  // Slots 0, 2 and 3 are complete; slot 4, its own range done, has taken [30000, 40000) from
  // slot 1, whose end the record has not yet moved down: two ranges ask for the same bytes, and
  // no range reaches the file's end any more.
  constexpr std::int64_t kLength = 100000;
  const std::string data = support::pattern_bytes(kLength, 10);
  server.route("/f", Reply::ok(data));
  std::string have = data;
  std::fill(have.begin() + 25000, have.begin() + 40000, '\0');
  ASSERT_TRUE(support::write_file(dest(), have));
  const std::int64_t from[SEGMENT_COUNT] = {20000, 25000, 60000, 80000, 30000};
  const std::int64_t to[SEGMENT_COUNT] = {19999, 39999, 59999, 79999, 40000};
  StorePositions(server.url("/f"), dest(), kLength, from, to);
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1) << detail_of(host.control());
  EXPECT_TRUE(support::read_file(dest()) == data);
  std::vector<std::int64_t> starts = support::requested_starts(server.requests("/f"));
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<std::int64_t>{25000, 30000})) << "only the missing bytes";
}

TEST_F(Download, AWorkerThatFindsRangesIgnoredComparesTheBytesOthersMustCheck) {
  // The first range stands halfway and its bytes below the position must be compared (the file
  // is newer than the record's last look); the probe's ranged request is answered, every other
  // is answered with the whole file. A worker that had nothing to compare carries the file.
  constexpr std::int64_t kLength = 1000000;
  const std::string data = support::pattern_bytes(kLength, 12);
  server.route("/f", Reply::ok(data).range(support::RangeMode::kIgnore));
  server.route_range("/f", 100000, Reply::ok(data));
  std::string have(kLength, '\0');
  std::copy(data.begin(), data.begin() + 100000, have.begin());
  ASSERT_TRUE(support::write_file(dest(), have));
  std::int64_t from[SEGMENT_COUNT], to[SEGMENT_COUNT];
  PlanSegments(kLength, from, to);
  from[0] = 100000;
  StorePositions(server.url("/f"), dest(), kLength, from, to);
  {
    CRegistryKey key;
    ASSERT_TRUE(key.OpenKey(HKEY_CURRENT_USER, RecordPath(0)));
    key.SetStringValue(kValueFileTime, "1");
  }
  ASSERT_TRUE(platform::flush_registry() == platform::RegStatus::ok);
  ASSERT_EQ(host.download(server.url("/f"), dest()), 1) << detail_of(host.control());
  EXPECT_TRUE(support::read_file(dest()) == data);
}

TEST_F(Download, ResumeWithoutAStoredSizeLeavesTheDestinationAtTheServersLength) {
  // A run killed before it stored the size leaves a record without "FileLength"; the destination
  // it resumes into may be longer than the file (an older, larger file of the same name).
  const std::string data = support::pattern_bytes(1000, 5);
  const std::string junk(4000, 'x');
  server.route("/f", Reply::ok(data));
  const struct {
    const char* name;
    bool halfway;             // the record holds the positions of five ranges stopped halfway
    std::string destination;  // what the destination holds before the resume
  } cases[] = {
      {"opening values only", false, junk},
      {"positions without the size", true, data + junk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(support::write_record(0, server.url("/f"), dest(), "0%", c.halfway));
    ASSERT_TRUE(platform::flush_registry() == platform::RegStatus::ok);
    ASSERT_TRUE(support::write_file(dest(), c.destination));
    ASSERT_EQ(host.download(server.url("/f"), dest()), 1) << detail_of(host.control());
    EXPECT_EQ(path_of_job(), RecordPath(0)) << "the record resumed";
    const std::string out = support::read_file(dest());
    EXPECT_EQ(out.size(), data.size());
    EXPECT_TRUE(out == data);
  }
}

TEST_F(Download, DestinationThatCannotBeCreated) {
  server.route("/f", Reply::ok(support::pattern_bytes(1000)));
  ASSERT_EQ(host.download(server.url("/f"), dir.file("no/such/dir/out.bin")), 0);
  EXPECT_EQ(g_nErrorCode.load(), ERR_FILE_CREATE);
}

TEST_F(Download, WorkerThatCannotOpenTheFileEndsTheDownload) {
  // A resumable record whose destination is a directory: it exists, but no worker can write it.
  const std::string target = dir.file("a-directory");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  server.route("/f", Reply::ok(support::pattern_bytes(1000)));
  PrepareStore();
  CreateRecord(std::string(kRecordPathPrefix) + "Down0", 0);
  {
    CRegistryKey key;
    ASSERT_TRUE(key.OpenKey(HKEY_CURRENT_USER, std::string(kRecordPathPrefix) + "Down0"));
    key.SetStringValue("FileName", target);
    key.SetStringValue("URL", server.url("/f"));
    key.SetStringValue("Percent", "40%");
  }
  ASSERT_EQ(host.download(server.url("/f"), target, 10000), 0);
  EXPECT_EQ(g_nErrorCode.load(), ERR_FILE_OPEN);
}

TEST_F(Download, RecordRemovedBeforeTheResumeEndsWithTheRegistryCode) {
  const std::string data = support::pattern_bytes(1000);
  support::write_file(dest(), std::string(1000, '\0'));
  PrepareStore();
  const std::string path = std::string(kRecordPathPrefix) + "Down0";
  CreateRecord(path, 0);
  {
    CRegistryKey key;
    ASSERT_TRUE(key.OpenKey(HKEY_CURRENT_USER, path));
    key.SetStringValue("FileName", dest());
    key.SetStringValue("URL", server.url("/f"));
    key.SetStringValue("Percent", "40%");
  }
  server.route("/f", Reply::ok(data).stall(support::Stall::kBeforeHeader));
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(server.wait_for_requests(1));
  CRegistryKey key;
  ASSERT_TRUE(key.DeleteKey(HKEY_CURRENT_USER, path));
  server.release();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_EQ(g_nErrorCode.load(), ERR_REGISTRY);
}

TEST_F(Download, StopEndsTheDownloadAndNothingIsWrittenAfterwards) {
  const std::string data = support::pattern_bytes(2000000);
  server.route(
      "/f", Reply::ok(data).stall(support::Stall::kInBody, std::chrono::milliseconds(-1), 300000));
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(server.wait_for_requests(5));
  host.pump_for(100);
  host.control().StopDownload();
  const std::string path = path_of_job();
  const std::string file_then = support::read_file(dest());
  std::vector<std::string> record_then;
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    record_then.push_back(record_value(path, "BreakLength" + std::to_string(i)));
  }
  server.release();  // the stalled answers would go on now, if anyone still read them
  // The end is told once the bytes written are durable: on a busy disk that sync alone can take
  // seconds, so the wait is the usual one.
  ASSERT_TRUE(host.wait_finished());
  EXPECT_FALSE(host.finished_ok());
  EXPECT_EQ(g_nErrorCode.load(), ERR_FORCE_QUIT);
  host.pump_for(200);
  EXPECT_TRUE(support::read_file(dest()) == file_then);
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    EXPECT_EQ(record_value(path, "BreakLength" + std::to_string(i)), record_then[i]);
  }
  for (int i = 0; i < SEGMENT_COUNT; ++i) {
    EXPECT_EQ(g_pJob->m_pSegmentFile[i].load(), nullptr) << "files released";
  }
}

}  // namespace
