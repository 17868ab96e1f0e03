// The response header block: status code, field lookup, the line reader, and the boundary
// between header and body (long, split, oversized and unfinished headers).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "platform/os/clock.h"
#include "platform/testing/faults.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using http_test::Get;
using http_test::ReceiveAll;
using std::chrono::milliseconds;

// A server that answers "/" with `head` verbatim, then `body`.
class RawHead : public ::testing::Test {
 protected:
  int Fetch(const std::string& head, const std::string& body = {}) {
    server_.route("/", support::Reply::raw(head, body));
    return Get(socket_, server_.port(), "/");
  }

  support::HttpServer server_;
  CHttpSocket socket_;
};

struct StatusCase {
  const char* name;
  std::string head;
  int status;
};

class StatusCode : public RawHead, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCode, IsReadFromTheStatusLine) {
  ASSERT_EQ(Fetch(GetParam().head), 1);
  EXPECT_EQ(socket_.GetStatusCode(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, StatusCode,
    ::testing::Values(StatusCase{"Http10Ok", "HTTP/1.0 200 OK\r\n\r\n", 200},
                      StatusCase{"Http11NotFound", "HTTP/1.1 404 Not Found\r\n\r\n", 404},
                      StatusCase{"Redirect", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", 302},
                      StatusCase{"BlockUnderTenBytes", "HTTP\r\n\r\n", 0},
                      StatusCase{"NoDigits", "HTTP/1.1 abc\r\n\r\n", 0},
                      StatusCase{"NoSignTaken", "HTTP/1.1 -12 Odd\r\n\r\n", 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RawHead, NoHeaderAtAllReadsMinusOne) {
  EXPECT_EQ(socket_.GetStatusCode(), -1);  // nothing sent yet
  std::string value;
  EXPECT_EQ(socket_.GetHeaderValue("Location", value), -1);

  ASSERT_EQ(Fetch(""), 1);  // the server closes without a byte
  EXPECT_EQ(socket_.GetStatusCode(), -1);
  EXPECT_TRUE(socket_.GetHeader().empty());
}

struct FieldCase {
  const char* name;
  std::string fields;  // between the status line and the empty line
  std::string field;
  int length;  // -1: not found
  std::string value;
};

class FieldLookup : public RawHead, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldLookup, FindsFieldsAsFields) {
  const FieldCase& c = GetParam();
  ASSERT_EQ(Fetch("HTTP/1.1 200 Location Content-Length\r\n" + c.fields + "\r\n"), 1);
  std::string value = "stale";
  EXPECT_EQ(socket_.GetHeaderValue(c.field, value), c.length);
  EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FieldLookup,
    ::testing::Values(
        FieldCase{"ContentLocationBeforeLocation", "Content-Location: /a\r\nLocation: /b\r\n",
                  "Location", 2, "/b"},
        FieldCase{"ContentLocationItself", "Content-Location: /a\r\nLocation: /b\r\n",
                  "Content-Location", 2, "/a"},
        FieldCase{"LowerCaseName", "content-length: 1234\r\n", "Content-Length", 4, "1234"},
        FieldCase{"NoSpaceAfterColon", "Content-Length:1234\r\n", "Content-Length", 4, "1234"},
        FieldCase{"SpacesAndTabsTrimmed", "Location: \t /x \t\r\n", "Location", 2, "/x"},
        FieldCase{"NameInsideAnotherValue", "X-Note: Location: /evil\r\nLocation: /good\r\n",
                  "Location", 5, "/good"},
        FieldCase{"NameOnlyInAnotherValue", "X-Note: see Content-Length: 99\r\n", "Content-Length",
                  -1, ""},
        FieldCase{"NameOnlyInStatusLine", "Server: test\r\n", "Location", -1, ""},
        FieldCase{"LongerNameDoesNotMatch", "Content-Length-Extra: 5\r\n", "Content-Length", -1,
                  ""},
        FieldCase{"EmptyValue", "Location:\r\n", "Location", 0, ""},
        FieldCase{"FirstOfTwoCounts", "Location: /1\r\nLocation: /2\r\n", "Location", 2, "/1"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RawHead, ReadLineSplitsLongLinesAndWrapsAround) {
  char line[257];
  EXPECT_EQ(socket_.ReadLine(line, 256), -1);  // no block yet

  const std::string long_line = "X-Long: " + std::string(300 - 10, 'a') + "\r\n";  // 300 bytes
  ASSERT_EQ(long_line.size(), 300u);
  ASSERT_EQ(Fetch("HTTP/1.1 200 OK\r\n" + long_line + "\r\n"), 1);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(socket_.ReadLine(line, 256), 17);
    EXPECT_EQ(std::string(line, 17), "HTTP/1.1 200 OK\r\n");
    ASSERT_EQ(socket_.ReadLine(line, 256), 256);
    EXPECT_EQ(std::string(line, 256), long_line.substr(0, 256));
    ASSERT_EQ(socket_.ReadLine(line, 256), 44);
    EXPECT_EQ(std::string(line, 44), long_line.substr(256));
    EXPECT_EQ(line[43], '\n');
    EXPECT_EQ(socket_.ReadLine(line, 256), 2);
    EXPECT_EQ(socket_.ReadLine(line, 256), -1);  // the end; the next call starts again
  }
}

// A header over 1024 bytes, and the same header arriving in pieces split at awkward places:
// the block is the whole header and the body comes out of Receive from its first byte.
struct SplitCase {
  const char* name;
  std::size_t split;  // the pause comes this many bytes before the head's end; 0: no pause
};

class HeaderBoundary : public RawHead, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(HeaderBoundary, BodyStartsRightAfterTheEmptyLine) {
  const std::string body = support::pattern_bytes(200000, 7);
  const support::Reply reply = support::Reply::ok(body).pad_head_to(3000);
  // Learn the exact head once, to place the split counting from its end.
  server_.route("/", reply);
  CHttpSocket probe;
  ASSERT_EQ(Get(probe, server_.port(), "/"), 1);
  const std::string head(probe.GetHeader());
  ASSERT_GT(head.size(), 3000u);
  ASSERT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  probe.Close();

  if (GetParam().split != 0) {
    support::Reply split = reply;
    split.stall(support::Stall::kInHeader, milliseconds(30), head.size() - GetParam().split);
    server_.route("/", split);
  }
  ASSERT_EQ(Get(socket_, server_.port(), "/"), 1);
  EXPECT_EQ(socket_.GetStatusCode(), 200);
  EXPECT_EQ(std::string(socket_.GetHeader()), head);
  std::string length;
  EXPECT_EQ(socket_.GetHeaderValue("Content-Length", length), 6);
  EXPECT_EQ(length, "200000");
  const std::string received = ReceiveAll(socket_, 1024);
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body) << "the body differs from its first byte on";
}

INSTANTIATE_TEST_SUITE_P(Splits, HeaderBoundary,
                         ::testing::Values(SplitCase{"AllAtOnce", 0},
                                           SplitCase{"InsideTheEmptyLine", 1},
                                           SplitCase{"BetweenTheTwoLineEnds", 2},
                                           SplitCase{"BeforeTheLastLineEnd", 4},
                                           SplitCase{"EarlyInTheHeader", 2500}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RawHead, HeaderOfExactlyTheBoundIsRead) {
  const std::string start = "HTTP/1.1 200 OK\r\nX-Padding: ";
  const std::string end = "\r\nContent-Length: 4\r\n\r\n";
  const std::string head =
      start + std::string(MAX_HEADER_LENGTH - start.size() - end.size(), 'p') + end;
  ASSERT_EQ(head.size(), static_cast<std::size_t>(MAX_HEADER_LENGTH));
  ASSERT_EQ(Fetch(head, "body"), 1);
  EXPECT_EQ(socket_.GetStatusCode(), 200);
  EXPECT_EQ(socket_.GetHeader().size(), head.size());
  EXPECT_EQ(ReceiveAll(socket_), "body");
}

// Headers that never end properly give no header, and not one of their bytes reaches Receive.
TEST_F(RawHead, HeaderOverTheBoundFailsTheAttempt) {
  const std::string start = "HTTP/1.1 200 OK\r\nX-Padding: ";
  const std::string head = start + std::string(MAX_HEADER_LENGTH, 'p') + "\r\n\r\n";
  ASSERT_EQ(Fetch(head, "body"), 1);
  EXPECT_EQ(socket_.GetStatusCode(), -1);
  EXPECT_FALSE(socket_.IsConnected());
  char buffer[1024];
  EXPECT_EQ(socket_.Receive(buffer, sizeof(buffer)), 0);
}

TEST_F(RawHead, ConnectionEndingBeforeTheEmptyLineGivesNoHeader) {
  ASSERT_EQ(Fetch("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n"), 1);
  EXPECT_EQ(socket_.GetStatusCode(), -1);
  std::string value;
  EXPECT_EQ(socket_.GetHeaderValue("Content-Length", value), -1);
  char buffer[16];
  EXPECT_EQ(socket_.Receive(buffer, sizeof(buffer)), 0);
}

TEST(ResponseTimeout, SetBeforeSendingBoundsTheHeaderWait) {
  platform::testing::set_clock_speedup(20);
  struct Case {
    const char* name;
    support::Reply reply;
  };
  const Case cases[] = {
      {"SilentServer", support::Reply::ok("x").stall(support::Stall::kBeforeHeader)},
      {"HeaderStopsHalfWay",
       support::Reply::ok("x").stall(support::Stall::kInHeader, milliseconds(-1), 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::HttpServer server;
    server.route("/", c.reply);
    CHttpSocket socket;
    ASSERT_GT(socket.BuildRequest("127.0.0.1", "/", 0, 0, server.port()), 0);
    ASSERT_EQ(socket.Create(), 1);
    ASSERT_EQ(socket.SetTimeout(2000), 1);  // 100 ms at this speed-up
    ASSERT_EQ(socket.Connect("127.0.0.1", server.port(), "127.0.0.1", server.port()), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.SendRequest(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // no hang
    EXPECT_EQ(socket.GetStatusCode(), -1);
    server.release();
    char buffer[64];
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 0);  // the rest never counts as body
  }
  platform::testing::set_clock_speedup(1);
}

TEST(ResponseTimeout, BoundsReceiveInsideTheBody) {
  platform::testing::set_clock_speedup(20);
  support::HttpServer server;
  server.route("/", support::Reply::ok(std::string(100, 'b'))
                        .stall(support::Stall::kInBody, milliseconds(-1), 10));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  ASSERT_EQ(socket.SetTimeout(2000), 1);
  EXPECT_EQ(socket.GetStatusCode(), 200);
  char buffer[1024];
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 10);
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), -1);  // timed out
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_EQ(socket.Receive(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(socket.GetStatusCode(), 200);  // the block stays readable after Close
  platform::testing::set_clock_speedup(1);
}

}  // namespace
