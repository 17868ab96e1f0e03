// The GET request's bytes: fixed fields, the Range rules, the Host port, and refusal of text
// that would change what the request says.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "support/http_server.h"

namespace {

const std::string kFixedFields =
    "Accept:*/*\r\n"
    "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
    "Connection:Keep-Alive\r\n";

struct RequestCase {
  const char* name;
  std::int64_t from;
  std::int64_t to;
  int port;
  std::string expected;
  std::string if_range = {};
};

class RequestBytes : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestBytes, AreExactlyAsBuilt) {
  const RequestCase& c = GetParam();
  CHttpSocket socket;
  const int length =
      socket.BuildRequest("files.example", "/dir/file.zip?x=1", c.from, c.to, c.port, c.if_range);
  EXPECT_EQ(std::string(socket.GetRequest()), c.expected);
  EXPECT_EQ(length, static_cast<int>(c.expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, RequestBytes,
    ::testing::Values(
        RequestCase{
            "NoRange", 0, 0, 80,
            "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields + "\r\n"},
        RequestCase{
            "StartZeroSendsNoRange", 0, 499, 80,
            "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields + "\r\n"},
        RequestCase{"Closed100To199", 100, 199, 80,
                    "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields +
                        "Range: bytes=100-199\r\n\r\n"},
        RequestCase{"EndEqualToStartIsOpen", 100, 100, 80,
                    "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields +
                        "Range: bytes=100-\r\n\r\n"},
        RequestCase{"EndBelowStartIsOpen", 100, 50, 80,
                    "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields +
                        "Range: bytes=100-\r\n\r\n"},
        RequestCase{
            "NegativeStartSendsNoRange", -5, 100, 80,
            "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields + "\r\n"},
        RequestCase{"Port8080InHost", 5000, 0, 8080,
                    "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example:8080\r\n" + kFixedFields +
                        "Range: bytes=5000-\r\n\r\n"},
        RequestCase{"RangeBeyond4GiB", 5000000000, 6442450943, 80,
                    "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields +
                        "Range: bytes=5000000000-6442450943\r\n\r\n"},
        RequestCase{"IfRangeETagAfterRange", 100, 199, 80,
                    "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields +
                        "Range: bytes=100-199\r\nIf-Range: \"5f3a-1000\"\r\n\r\n",
                    "\"5f3a-1000\""},
        RequestCase{"IfRangeDateAfterOpenRange", 100, 0, 80,
                    "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields +
                        "Range: bytes=100-\r\nIf-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\n\r\n",
                    "Wed, 21 Oct 2015 07:28:00 GMT"},
        RequestCase{
            "IfRangeWithoutRangeIsNotSent", 0, 0, 80,
            "GET /dir/file.zip?x=1 HTTP/1.1\r\nHost:files.example\r\n" + kFixedFields + "\r\n",
            "\"5f3a-1000\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct RefusedCase {
  const char* name;
  std::string server;
  std::string object;
  std::string if_range = {};
};

class RefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequest, LeavesNoRequestAndSendsNothing) {
  const RefusedCase& c = GetParam();
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/file", support::Reply::ok("data"));

  CHttpSocket socket;
  socket.BuildRequest("127.0.0.1", "/file", 0, 0, server.port());  // an earlier, good request
  EXPECT_EQ(socket.BuildRequest(c.server, c.object, 100, 199, 80, c.if_range), -1);
  EXPECT_STREQ(socket.GetRequest(), "");
  EXPECT_NE(socket.GetErrorDetail().find("request refused"), std::string::npos);

  ASSERT_EQ(socket.Create(), 1);
  ASSERT_EQ(socket.Connect(http_test::kLoopback, server.port(), "", 0), 1);
  EXPECT_EQ(socket.SendRequest(), 0);
  EXPECT_EQ(socket.GetStatusCode(), -1);
  socket.Close();
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    UnsafeText, RefusedRequest,
    ::testing::Values(
        RefusedCase{"EmptyServer", "", "/file"}, RefusedCase{"EmptyObject", "host", ""},
        RefusedCase{"SpaceInServer", "ho st", "/file"},
        RefusedCase{"CrLfInServer", "host\r\nX-Injected: 1", "/file"},
        RefusedCase{"SpaceInObject", "host", "/my file.zip"},
        RefusedCase{"CrLfInObject", "host", "/f HTTP/1.1\r\nX-Injected: 1\r\n"},
        RefusedCase{"LoneLfInObject", "host", "/a\nb"}, RefusedCase{"TabInObject", "host", "/a\tb"},
        RefusedCase{"NulInObject", "host", std::string("/a\0b", 4)},
        RefusedCase{"DelInServer", "ho\x7fst", "/file"},
        RefusedCase{"CrLfInIfRange", "host", "/file", "\"e\"\r\nX-Injected: 1"},
        RefusedCase{"TooLongForTheBuffer", "host", "/" + std::string(MAX_REQUEST_LENGTH, 'a')}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Request, LongUrlThatFitsIsSentWhole) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string path = "/" + std::string(32 * 1024, 'x');
  server.route(path, support::Reply::ok("long"));

  CHttpSocket socket;
  ASSERT_EQ(http_test::Get(socket, server.port(), path), 1);
  EXPECT_EQ(socket.GetStatusCode(), 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw, socket.GetRequest());
  EXPECT_EQ(http_test::ReceiveAll(socket), "long");
}

TEST(Request, ReachesTheServerByteForByte) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/file", support::Reply::ok("0123456789"));

  CHttpSocket socket;
  ASSERT_EQ(http_test::Get(socket, server.port(), "/file", 3, 5), 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw,
            "GET /file HTTP/1.1\r\nHost:127.0.0.1:" + std::to_string(server.port()) + "\r\n" +
                kFixedFields + "Range: bytes=3-5\r\n\r\n");
  EXPECT_EQ(socket.GetStatusCode(), 206);
  EXPECT_EQ(http_test::ReceiveAll(socket), "345");
}

}  // namespace
