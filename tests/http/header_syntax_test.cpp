// Header syntax as servers send it: lines ending in LF alone, folded lines, interim replies
// before the final one, and the replies that cannot be used (two different lengths, a length
// that is no number), from a scripted server.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "http/HttpSocket.h"
#include "http_test_util.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using http_test::Get;
using http_test::ReceiveAll;
using std::chrono::milliseconds;

// Sends scripted heads through a real server and socket, to show that the parsing rules hold when
// the bytes arrive over a connection. One parameterized test takes heads that must be accepted
// whatever their line ends, and a second takes heads that must end the attempt. The header is read
// when the status is first asked for, so sending succeeds in both. The last test covers oddities
// that look like faults and are not.
struct LineEndCase {
  const char* name;
  std::string head;
  std::size_t pause_before_end;  // the server pauses this many bytes before the head's end
};

// Cases print by name, not as bytes.
void PrintTo(const LineEndCase& c, std::ostream* os) { *os << c.name; }

class LineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(LineEnds, HeaderEndsAtTheEmptyLineAndTheBodyFollowsWhole) {
  const LineEndCase& c = GetParam();
  // The 5000 bytes agree with the Content-Length in each head of the table below.
  const std::string body = support::pattern_bytes(5000, 11);
  support::HttpServer server;
  support::Reply reply = support::Reply::raw(c.head, body);
  if (c.pause_before_end != 0) {
    // The stall is placed by its distance from the end. LfAloneSplitInTheEmptyLine has a head of
    // 50 bytes and a distance of 1, so 49 bytes go out, then a pause of 30 ms, then the last LF.
    // The reader must not take the unfinished empty line for the end, nor miss it when the rest
    // comes.
    reply.stall(support::Stall::kInHeader, milliseconds(30), c.head.size() - c.pause_before_end);
  }
  server.route("/", reply);

  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  EXPECT_EQ(socket.GetStatusCode(), 200);
  // The head is kept byte for byte, with its own line ends and the empty line, and with no body
  // byte after it.
  EXPECT_EQ(std::string(socket.GetHeader()), c.head);
  std::string value;
  // The return value is the length of the field's value: 4 for 5000, and 5 for the ETag, whose
  // quotes count.
  EXPECT_EQ(socket.GetHeaderValue("Content-Length", value), 4);
  EXPECT_EQ(value, "5000");
  EXPECT_EQ(socket.GetHeaderValue("ETag", value), 5);
  EXPECT_EQ(value, "\"abc\"");
  EXPECT_EQ(socket.GetContentLength().kind, ContentLength::kValid);
  EXPECT_EQ(socket.GetContentLength().value, 5000);
  // Body bytes that came in together with the head must be handed out first, or the comparison
  // fails. EXPECT_TRUE keeps a failure from printing 5000 bytes twice.
  EXPECT_TRUE(ReceiveAll(socket, 1024) == body) << "the body differs";
}

// The heads carry the same two fields and differ only in line ends and in where the server pauses,
// so one set of expectations fits them all.
INSTANTIATE_TEST_SUITE_P(
    Heads, LineEnds,
    ::testing::Values(
        LineEndCase{"LfAlone", "HTTP/1.1 200 OK\nContent-Length: 5000\nETag: \"abc\"\n\n", 0},
        LineEndCase{"LfAloneSplitInTheEmptyLine",
                    "HTTP/1.1 200 OK\nContent-Length: 5000\nETag: \"abc\"\n\n", 1},
        LineEndCase{"Mixed", "HTTP/1.1 200 OK\r\nContent-Length: 5000\nETag: \"abc\"\r\n\n", 0},
        LineEndCase{"CrLfThenLfEnd",
                    "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nETag: \"abc\"\n\r\n", 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct UnusableCase {
  const char* name;
  std::string fields;
  std::string fault;
};

// Found by argument-dependent lookup, so it must stay in the same namespace as the type.
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableReply : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableReply, FailsTheAttemptAndSaysWhy) {
  const UnusableCase& c = GetParam();
  support::HttpServer server;
  // The body is 1000 + 4096 = 5096 bytes, so it fits both lengths that the cases claim, and
  // neither can be ruled out by counting what arrives.
  server.route("/", support::Reply::raw("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n",
                                        std::string(1000, 'x') + std::string(4096, 'y')));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  // This call reads the header and finds the fault. From here on the object behaves as if no reply
  // had come: no header, no connection and not one body byte.
  EXPECT_EQ(socket.GetStatusCode(), -1);
  EXPECT_TRUE(socket.GetHeader().empty());
  EXPECT_FALSE(socket.IsConnected());
  char buffer[64];
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(socket.GetErrorDetail(),
            "unusable reply from 127.0.0.1:" + std::to_string(server.port()) + ": " + c.fault);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, UnusableReply,
    ::testing::Values(
        // A line starting with white space right after the status line continues no field.
        UnusableCase{"WhiteSpaceBeforeTheFirstField", " X-Odd: a\r\nContent-Length: 5096\r\n",
                     "white space before the first header field"},
        UnusableCase{"TwoDifferentLengths", "Content-Length: 1000\r\nContent-Length: 5096\r\n",
                     "two different Content-Length values"},
        UnusableCase{"NulInTheLength",
                     std::string("Content-Length: 1000\0"
                                 "5096\r\n",
                                 27),
                     "invalid Content-Length"},
        UnusableCase{"LengthNotANumber", "Content-Length: 5096 bytes\r\n",
                     "invalid Content-Length"},
        UnusableCase{"NegativeLength", "Content-Length: -1\r\n", "invalid Content-Length"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct FoldCase {
  const char* name;
  std::string fields;  // after the status line, before the empty line
  std::string joined;  // the same fields as the socket keeps them
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class FoldedLines : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldedLines, AreJoinedToTheFieldAboveWithOneSpace) {
  const FoldCase& c = GetParam();
  const std::string body = support::pattern_bytes(5000, 3);
  support::HttpServer server;
  server.route("/", support::Reply::raw("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n", body));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  ASSERT_EQ(socket.GetStatusCode(), 200) << socket.GetErrorDetail();
  EXPECT_EQ(std::string(socket.GetHeader()), "HTTP/1.1 200 OK\r\n" + c.joined + "\r\n");
  EXPECT_EQ(socket.GetContentLength().kind, ContentLength::kValid);
  EXPECT_EQ(socket.GetContentLength().value, 5000);
  std::string value;
  socket.GetHeaderValue("X-Long", value);
  EXPECT_EQ(value, "a b c");
  EXPECT_TRUE(ReceiveAll(socket) == body) << "the body differs";
}

INSTANTIATE_TEST_SUITE_P(
    Heads, FoldedLines,
    ::testing::Values(FoldCase{"Space", "X-Long: a b\r\n c\r\nContent-Length: 5000\r\n",
                               "X-Long: a b c\r\nContent-Length: 5000\r\n"},
                      FoldCase{"TabsAndSpacesAroundTheFoldAreOne",
                               "Content-Length: 5000\r\nX-Long: a \t\r\n \t b\r\n\tc\r\n",
                               "Content-Length: 5000\r\nX-Long: a b c\r\n"},
                      FoldCase{"LfAlone", "X-Long: a\n b\n  c\nContent-Length: 5000\n",
                               "X-Long: a b c\nContent-Length: 5000\n"},
                      // The length itself folded onto the next line still frames the body.
                      FoldCase{"FoldedLength", "X-Long: a b c\r\nContent-Length:\r\n 5000\r\n",
                               "X-Long: a b c\r\nContent-Length: 5000\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct InterimCase {
  const char* name;
  std::string interim;  // the interim replies sent before the final one, as sent
};

void PrintTo(const InterimCase& c, std::ostream* os) { *os << c.name; }

class InterimReplies : public ::testing::TestWithParam<InterimCase> {};

TEST_P(InterimReplies, AreSkippedAndTheFinalReplyIsRead) {
  const InterimCase& c = GetParam();
  const std::string body = support::pattern_bytes(70000, 5);
  const std::string head =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-69999/70000"
      "\r\nContent-Length: 69900\r\nETag: \"e\"\r\n\r\n";
  support::HttpServer server;
  server.route("/", support::Reply::raw(c.interim + head, body.substr(100)));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/", 100), 1);
  ASSERT_EQ(socket.GetStatusCode(), 206) << socket.GetErrorDetail();
  EXPECT_EQ(std::string(socket.GetHeader()), head);
  std::string value;
  EXPECT_EQ(socket.GetHeaderValue("ETag", value), 3);
  EXPECT_EQ(socket.GetContentLength().value, 69900);
  EXPECT_TRUE(ReceiveAll(socket) == body.substr(100)) << "the body differs";
}

std::string ManyInterimReplies(std::size_t total) {
  std::string out;
  while (out.size() < total) {
    out += "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style; " +
           std::string(900, 'x') + "\r\n\r\n";
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Heads, InterimReplies,
    ::testing::Values(InterimCase{"Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
                      InterimCase{"ProcessingThenEarlyHints",
                                  "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                                  "Link: </a.css>; rel=preload\r\nContent-Length: 5\r\n\r\n"},
                      InterimCase{"LfAlone", "HTTP/1.1 100 Continue\n\nHTTP/1.1 100 Continue\n\n"},
                      // Many of them, more than one read's worth, all within the header bound.
                      InterimCase{"ManyWithinTheBound",
                                  ManyInterimReplies(MAX_HEADER_LENGTH - 2000)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HeaderSyntax, InterimRepliesCountTowardsTheHeaderBound) {
  support::HttpServer server;
  server.route("/", support::Reply::raw(ManyInterimReplies(MAX_HEADER_LENGTH + 10) +
                                            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n",
                                        "body"));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  EXPECT_EQ(socket.GetStatusCode(), -1);
  EXPECT_EQ(socket.GetErrorDetail(),
            "reply header from 127.0.0.1:" + std::to_string(server.port()) + " longer than " +
                std::to_string(MAX_HEADER_LENGTH) + " bytes");
}

TEST(HeaderSyntax, SwitchingProtocolsIsAFinalReply) {
  // 101 is never asked for, so it is an answer in its own right (and no file).
  support::HttpServer server;
  server.route("/", support::Reply::raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"
                                        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  EXPECT_EQ(socket.GetStatusCode(), 101);
}

TEST(HeaderSyntax, SameLengthTwiceAndNulInOtherValuesAreKept) {
  support::HttpServer server;
  // The explicit 69 carries the text past the NUL: 17 for the status line, twice 19 for the
  // lengths, 12 for X-Odd and 2 for the empty line.
  server.route("/", support::Reply::raw(std::string("HTTP/1.1 200 OK\r\n"
                                                    "Content-Length: 4\r\n"
                                                    "Content-Length: 4\r\n"
                                                    "X-Odd: a\0b\r\n\r\n",
                                                    69),
                                        "body"));
  CHttpSocket socket;
  ASSERT_EQ(Get(socket, server.port(), "/"), 1);
  EXPECT_EQ(socket.GetStatusCode(), 200);
  std::string value;
  EXPECT_EQ(socket.GetHeaderValue("X-Odd", value), 3);
  EXPECT_EQ(value, std::string("a\0b", 3));
  EXPECT_EQ(socket.GetContentLength().value, 4);
  EXPECT_EQ(ReceiveAll(socket), "body");
}

}  // namespace
