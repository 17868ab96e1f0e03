// What a segment worker takes from a server's answer: only a body whose header agrees with the
// request, the known size and the probe's validator, decoded when chunked; never a byte at a
// wrong offset, never a position over bytes that are not the file's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "engine/DownloadJob.h"
#include "platform/automation/automation.h"
#include "records/RecordLayout.h"
#include "support/download_fixture.h"

namespace {

using support::Misframing;
using support::RangeMode;
using support::Reply;
using WorkerReply = support::DownloadTest;

constexpr std::size_t kSize = 300000;

// No request asks for a byte past the file's last one.
void ExpectNoRangePastTheEnd(const std::vector<support::RecordedRequest>& requests,
                             std::size_t size) {
  for (const auto& r : requests) {
    const std::string range = r.field("Range");
    const auto dash = range.find('-');
    if (range.empty() || dash == std::string::npos || dash + 1 == range.size()) continue;
    EXPECT_LT(std::stoul(range.substr(dash + 1)), size) << range;
  }
}

TEST_F(WorkerReply, AnswersThatDisagreeWithThemselvesNeverReachTheFile) {
  const std::string data = support::pattern_bytes(kSize, 5);
  // kNewFile: the answer is another file; the download starts over and fetches that one whole.
  enum Outcome { kExact, kFails, kNewFile };
  const struct {
    const char* name;
    Reply reply;
    int times;  // then honest answers; 0: for ever
    Outcome outcome;
  } cases[] = {
      {"206 body and length 1000 bytes later than its range",
       Reply::ok(data).misframe(Misframing{1000, 0, 0, -1000}), 8, kExact},
      {"206 starting elsewhere", Reply::ok(data).range(RangeMode::kShifted, 1000), 8, kExact},
      {"206 ending past the asked end", Reply::ok(data).misframe(Misframing{0, 500, 0, 0}), 8,
       kExact},
      {"206 ending before its start",
       Reply::ok(data).misframe(Misframing{0, -70000, 0, 0}).no_content_length(), 8, kExact},
      {"206 with a Content-Length above its range",
       Reply::ok(data).misframe(Misframing{0, 0, 0, 100}), 8, kExact},
      {"206 with a Content-Length below its range",
       Reply::ok(data).misframe(Misframing{0, 0, 0, -100}), 8, kExact},
      {"206 of another total", Reply::ok(data).misframe(Misframing{0, 0, 1, 0}), 0, kFails},
      {"chunked 206", Reply::ok(data).chunked(10000), 0, kExact},
      {"chunked 200 to ranged requests", Reply::ok(data).range(RangeMode::kIgnore).chunked(8192), 0,
       kExact},
      {"chunk sizes that claim more", Reply::ok(data).chunked(10000, 7), 0, kFails},
      {"chunk sizes that claim less", Reply::ok(data).chunked(10000, -3), 0, kFails},
      {"a chunk size past the body", Reply::ok(data).chunked(10000, 1LL << 40), 0, kFails},
      {"another transfer coding", Reply::ok(data).field("Transfer-Encoding", "gzip"), 0, kFails},
      {"200 without a size to ranged requests",
       Reply::ok(data).range(RangeMode::kIgnore).no_content_length(), 0, kFails},
      {"200 of another size", Reply::ok(data.substr(0, kSize - 1)).range(RangeMode::kIgnore), 0,
       kNewFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r" + std::to_string(&c - cases);
    const std::string out = dir.file(path.substr(1));
    std::vector<Reply> script = {support::split_probe(Reply::ok(data))};  // the probe
    if (c.times > 0) {
      script.push_back(Reply(c.reply).times(c.times));
      script.push_back(Reply::ok(data));
    } else {
      script.push_back(c.reply);
    }
    server.route(path, script);
    g_nErrorCode = ERR_SUCCESS;
    const int finished = host.download(server.url(path), out);
    ASSERT_NE(finished, -1) << "no end";
    const std::string got = support::read_file(out);
    if (c.outcome == kFails) {
      EXPECT_EQ(finished, 0);
    } else {
      EXPECT_EQ(finished, 1);
    }
    if (finished == 1) {
      EXPECT_TRUE(got == (c.outcome == kNewFile ? *c.reply.body : data))
          << "Success over a wrong file";
    } else {
      EXPECT_NE(g_nErrorCode.load(), ERR_SUCCESS);
      EXPECT_EQ(support::unfounded_claims(path_of_job(), got, data), "");
    }
    // Past the end of the file as the answers claim it.
    ExpectNoRangePastTheEnd(server.requests(path),
                            kSize + static_cast<std::size_t>(c.reply.misframing.range_total));
  }
}

TEST_F(WorkerReply, RangedRequestsCarryIfRangeRightAfterRange) {
  const std::string data = support::pattern_bytes(kSize, 6);
  const std::string date = "Tue, 22 Dec 2026 10:00:00 GMT";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string if_range;  // empty: none sent
  } cases[] = {
      {"a strong tag", {{"ETag", "\"v1\""}, {"Last-Modified", date}}, "\"v1\""},
      {"a weak tag and a date", {{"ETag", "W/\"v1\""}, {"Last-Modified", date}}, date},
      {"a date alone", {{"Last-Modified", date}}, date},
      {"a weak tag alone", {{"ETag", "W/\"v1\""}}, ""},
      {"no validator", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/v" + std::to_string(&c - cases);
    Reply reply = Reply::ok(data);
    for (const auto& [name, value] : c.fields) reply.field(name, value);
    server.route(path, {support::split_probe(reply), reply});
    ASSERT_EQ(host.download(server.url(path), dir.file(path.substr(1))), 1);
    EXPECT_TRUE(support::read_file(dir.file(path.substr(1))) == data);
    // The probe asks before it knows a validator.
    const auto requests = server.requests(path);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().field("Range"), "bytes=0-");
    EXPECT_FALSE(requests.front().has_field("If-Range"));
    int ranged = 0;
    for (std::size_t i = 1; i < requests.size(); ++i) {
      const auto& r = requests[i];
      const std::string range = r.field("Range");
      if (range.empty()) {
        EXPECT_FALSE(r.has_field("If-Range"));
        continue;
      }
      ++ranged;
      const std::string after_range = "Range: " + range + "\r\n";
      const auto at = r.raw.find(after_range);
      ASSERT_NE(at, std::string::npos);
      if (c.if_range.empty()) {
        EXPECT_FALSE(r.has_field("If-Range"));
      } else {
        EXPECT_EQ(r.raw.substr(at + after_range.size(), 10 + c.if_range.size() + 2),
                  "If-Range: " + c.if_range + "\r\n");
      }
    }
    EXPECT_EQ(ranged, SEGMENT_COUNT - 1);
  }
}

TEST_F(WorkerReply, A200ToARangedRequestIsJudgedByItsValidator) {
  const std::string data = support::pattern_bytes(kSize, 8);
  const std::string other = support::pattern_bytes(kSize, 9);
  const struct {
    const char* name;
    Reply worker_reply;
    const std::string& file;  // what the download ends with
    std::size_t probes;       // requests from the first byte
  } cases[] = {
      // The server ignores ranges: one connection carries the whole file.
      {"the same tag: ranges ignored",
       Reply::ok(data).range(RangeMode::kIgnore).field("ETag", "\"v1\""), data, 1},
      // The file changed: the download starts over, and the new probe finds a server that
      // ignores ranges.
      {"another tag: another file",
       Reply::ok(other).range(RangeMode::kIgnore).field("ETag", "\"v2\""), other, 2},
      {"no tag where the probe saw one", Reply::ok(other).range(RangeMode::kIgnore), other, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/j" + std::to_string(&c - cases);
    const std::string out = dir.file(path.substr(1));
    server.route(path,
                 {support::split_probe(Reply::ok(data).field("ETag", "\"v1\"")), c.worker_reply});
    ASSERT_EQ(host.download(server.url(path), out), 1);
    EXPECT_TRUE(support::read_file(out) == c.file);
    std::size_t probes = 0;
    for (const auto& r : server.requests(path)) probes += r.field("Range") == "bytes=0-" ? 1 : 0;
    EXPECT_EQ(probes, c.probes);
  }
}

TEST_F(WorkerReply, AFileThatChangesTwiceUnderTheDownloadEndsIt) {
  const std::string data = support::pattern_bytes(kSize, 10);
  const std::string second = support::pattern_bytes(kSize, 11);
  const std::string third = support::pattern_bytes(kSize, 12);
  const auto stalled = [](Reply reply) {
    return reply.stall(support::Stall::kBeforeHeader, std::chrono::milliseconds(-1));
  };
  // The probe finds v1; the four other workers, held until each has asked, find v2; the second
  // probe finds v2 and its workers v3.
  server.route("/f", {support::split_probe(Reply::ok(data).field("ETag", "\"v1\"")),
                      stalled(Reply::ok(second).range(RangeMode::kIgnore).field("ETag", "\"v2\""))
                          .times(SEGMENT_COUNT - 1),
                      // Slow enough that its workers start (its stall would be released).
                      Reply::ok(second).field("ETag", "\"v2\"").rate(1 << 20).times(1),
                      Reply::ok(third).range(RangeMode::kIgnore).field("ETag", "\"v3\"")});
  host.start(server.url("/f"), dest());
  ASSERT_TRUE(server.wait_for_requests(SEGMENT_COUNT));
  server.release();
  ASSERT_TRUE(host.wait_finished());
  EXPECT_FALSE(host.finished_ok());
  EXPECT_EQ(g_nErrorCode.load(), ERR_CONNECT);
  BSTR text = host.control().GetErrorDetail();
  const std::string detail = platform::bstr_to_string(text);
  platform::free_bstr(text);
  EXPECT_NE(detail.find("another validator"), std::string::npos) << detail;
  const auto requests = server.requests("/f");
  ASSERT_GT(requests.size(), static_cast<std::size_t>(SEGMENT_COUNT));
  EXPECT_EQ(requests[SEGMENT_COUNT].field("Range"), "bytes=0-") << "probed once more";
  // The record claims nothing of any file but the one its positions were written for.
  const std::string got = support::read_file(dest());
  EXPECT_EQ(got.find(third.substr(100000, 1000)), std::string::npos)
      << "bytes of the third file were written";
  EXPECT_EQ(support::unfounded_claims(path_of_job(), got, second), "");
}

}  // namespace
