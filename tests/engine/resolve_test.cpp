// GetRealDownloadUrl: the address a URL finally answers from.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "platform/automation/automation.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "support/download_host.h"
#include "support/http_server.h"

namespace {

using support::Reply;

// Real time by default: the first attempt waits one second, which a loaded machine needs for
// an answer that comes at once; only waits for a silent server are run fast.
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()); }
  void TearDown() override {
    server.release();
    platform::testing::set_clock_speedup(1);
  }

  std::string resolve(const std::string& url) {
    BSTR text = host.control().GetRealDownloadUrl(url, "user", "secret");
    std::string out = platform::bstr_to_string(text);
    platform::free_bstr(text);
    return out;
  }

  std::string detail() {
    BSTR text = host.control().GetErrorDetail();
    std::string out = platform::bstr_to_string(text);
    platform::free_bstr(text);
    return out;
  }

  support::HttpServer server;
  support::DownloadHost host;
};

TEST_F(Resolve, FollowsRedirectsToTheAddressThatServesTheFile) {
  server.route("/file", Reply::ok(std::string(1234, 'x')));
  server.route("/abs", Reply::redirect(302, server.url("/file")));
  server.route("/rel", Reply::redirect(301, "/file"));
  server.route("/dir/rel2", Reply::redirect(302, "file2"));
  server.route("/dir/file2", Reply::ok("abc"));
  // Replies of unknown size are files too.
  server.route("/nolen", Reply::ok("abc").no_content_length());
  server.route("/chunked", Reply::ok("abc").chunked(2));
  // So are replies of no content: an empty file.
  server.route("/none", Reply::status_only(204).no_content_length());
  server.route("/reset", Reply::status_only(205).no_content_length());
  const struct {
    const char* path;
    std::string expected;
    std::size_t file_requests;
  } cases[] = {
      {"/file", server.url("/file"), 1},   {"/abs", server.url("/file"), 1},
      {"/rel", server.url("/file"), 1},    {"/dir/rel2", server.url("/dir/file2"), 0},
      {"/nolen", server.url("/nolen"), 0}, {"/chunked", server.url("/chunked"), 0},
      {"/none", server.url("/none"), 0},   {"/reset", server.url("/reset"), 0},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.request_count("/file");
    EXPECT_EQ(resolve(server.url(c.path)), c.expected) << c.path;
    EXPECT_EQ(detail(), "") << c.path << ": reached, with nothing to say";
    EXPECT_EQ(server.request_count("/file") - before, c.file_requests) << c.path;
  }
}

TEST_F(Resolve, FailuresReturnTheAddressAsFarAsItGot) {
  server.route("/e500", Reply::status_only(500));
  server.route("/e404", Reply::status_only(404));
  server.route("/badlen", Reply::ok("abc").no_content_length().field("Content-Length", "3x"));
  server.route("/silent", Reply::ok("abc").stall(support::Stall::kBeforeHeader));
  server.route("/noloc", Reply::status_only(302));
  const struct {
    const char* path;
    std::string expected;
    std::size_t requests;
  } cases[] = {
      {"/e500", server.url("/e500"), 1},
      {"/e404", server.url("/e404"), 10},
      {"/badlen", server.url("/badlen"), 10},
      {"/silent", server.url("/silent"), 10},
      // No "Location": the server's own root, which answers 404 from then on.
      {"/noloc", "http://127.0.0.1:" + std::to_string(server.port()), 1},
  };
  for (const auto& c : cases) {
    // A silent server has every attempt wait out its bound: 55 s at real speed, under 3 s at
    // this speed-up, which still leaves a loaded machine time to send each attempt's request.
    platform::testing::set_clock_speedup(std::string(c.path) == "/silent" ? 20 : 1);
    EXPECT_EQ(resolve(server.url(c.path)), c.expected) << c.path;
    // The last abandoned attempt may still be on its way to the server when the probe returns.
    for (int i = 0; i < 100 && server.request_count(c.path) < c.requests; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.request_count(c.path), c.requests) << c.path;
  }
}

TEST_F(Resolve, LongRedirectChainEndsAtTheLastTargetRead) {
  for (int i = 0; i < 12; ++i) {
    server.route("/r" + std::to_string(i), Reply::redirect(302, "/r" + std::to_string(i + 1)));
  }
  EXPECT_EQ(resolve(server.url("/r0")), server.url("/r10"));
  EXPECT_EQ(server.request_count("/r10"), 0u) << "ten attempts, ten redirects read";
}

TEST_F(Resolve, ConnectsDirectlyWhateverTheProxySettings) {
  server.route("/file", Reply::ok("abcdef"));
  host.control().SetUseProxy(TRUE);
  host.control().SetProxyInfo("127.0.0.1", 1);  // nothing listens there
  EXPECT_EQ(resolve(server.url("/file")), server.url("/file"));
  EXPECT_EQ(server.request_count("/file"), 1u);
}

TEST_F(Resolve, LeavesTheErrorCodeAlone) {
  g_nErrorCode = ERR_TIMEOUT;
  server.route("/e500", Reply::status_only(500));
  resolve(server.url("/e500"));
  EXPECT_EQ(g_nErrorCode.load(), ERR_TIMEOUT);
  g_nErrorCode = ERR_SUCCESS;
}

}  // namespace
