// What a segment worker takes from a server's answer: only a body whose header agrees with the
// request, the known size and the probe's validator, decoded when chunked; never a byte at a
// wrong offset, never a position over bytes that are not the file's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/ErrorTable.h"
#include "engine/DownloadJob.h"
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
  enum Outcome { kExact, kFails };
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
       kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r" + std::to_string(&c - cases);
    const std::string out = dir.file(path.substr(1));
    std::vector<Reply> script = {Reply::ok(data).times(1)};  // the probe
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
    if (c.outcome == kExact) {
      EXPECT_EQ(finished, 1);
    } else {
      EXPECT_EQ(finished, 0);
    }
    if (finished == 1) {
      EXPECT_TRUE(got == data) << "Success over a wrong file";
    } else {
      EXPECT_NE(g_nErrorCode.load(), ERR_SUCCESS);
      EXPECT_EQ(support::unfounded_claims(path_of_job(), got, data), "");
    }
    ExpectNoRangePastTheEnd(server.requests(path), kSize);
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
    server.route(path, reply);
    ASSERT_EQ(host.download(server.url(path), dir.file(path.substr(1))), 1);
    EXPECT_TRUE(support::read_file(dir.file(path.substr(1))) == data);
    int ranged = 0;
    for (const auto& r : server.requests(path)) {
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
    bool exact;
  } cases[] = {
      {"the same tag: ranges ignored",
       Reply::ok(data).range(RangeMode::kIgnore).field("ETag", "\"v1\""), true},
      {"another tag: another file",
       Reply::ok(other).range(RangeMode::kIgnore).field("ETag", "\"v2\""), false},
      {"no tag where the probe saw one", Reply::ok(other).range(RangeMode::kIgnore), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/j" + std::to_string(&c - cases);
    const std::string out = dir.file(path.substr(1));
    server.route(path, {Reply::ok(data).field("ETag", "\"v1\"").times(1), c.worker_reply});
    const int finished = host.download(server.url(path), out);
    const std::string got = support::read_file(out);
    if (c.exact) {
      EXPECT_EQ(finished, 1);
      EXPECT_TRUE(got == data);
    } else {
      EXPECT_EQ(finished, 0);
      EXPECT_NE(g_nErrorCode.load(), ERR_SUCCESS);
      EXPECT_EQ(support::unfounded_claims(path_of_job(), got, data), "");
      EXPECT_EQ(got.find(other.substr(100000, 1000)), std::string::npos)
          << "bytes of the other file were written";
    }
  }
}

}  // namespace
