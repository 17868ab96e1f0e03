// Reading a header block as fields: where it ends, values, Content-Length, Transfer-Encoding
// and the faults that make a reply unusable.
#include <gtest/gtest.h>

#include <string>

#include "http/HeaderFields.h"

namespace {

// Feeds header blocks held in strings to the parsing functions, with no socket involved, and
// compares their results with tables. FindHeaderEnd decides where a block stops; the other readers
// take such a block and look up a value, the length, the transfer coding or the fault that rules
// the reply out. ReadRetryAfter stands apart, as it takes a bare field value and the current time.
// This helper puts a status line before the fields and the empty line after them, so each field
// passed in must bring its own line end.
std::string Block(const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; }

TEST(HeaderFields, EndIsTheFirstEmptyLineWhateverTheLineEnds) {
  struct Case {
    std::string data;
    std::size_t end;
  };
  // The result counts the empty line too, so it is the offset of the first body byte. In the first
  // case that is 17 for the status line, 6 for the field and 2 for the empty line, 25 in all. 0
  // means that the end has not come yet.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody", 25},
      {"HTTP/1.1 200 OK\nA: 1\n\nbody", 22},
      {"HTTP/1.1 200 OK\r\nA: 1\n\r\nbody", 24},
      {"HTTP/1.1 200 OK\nA: 1\r\n\nbody", 23},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n", 0},
      {"HTTP/1.1 200 OK\r\nA: 1\r\r\n", 0},  // a CR alone ends no line
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindHeaderEnd(c.data), c.end) << c.data;
  }
}

TEST(HeaderFields, ValuesAreFoundAsFields) {
  // Holds several near misses. The status line contains what looks like a Content-Length,
  // Content-Location ends in "Location" and begins with "Content", and After stands behind the
  // empty line, in the body. Only whole names on field lines may match, in either case of letters,
  // and spaces and tabs around a value are dropped.
  const std::string block =
      "HTTP/1.1 200 Content-Length: 9\r\n"
      "Content-Location: /a\r\n"
      "location:\t /b \t\r\n"
      "LF-Only: yes\n"
      "Empty:\r\n"
      "\r\n"
      "After: body\r\n";
  struct Case {
    const char* name;
    bool found;
    std::string value;
  };
  const Case cases[] = {
      {"Location", true, "/b"}, {"Content-Length", false, ""}, {"LF-Only", true, "yes"},
      {"Empty", true, ""},      {"After", false, ""},          {"Content", false, ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that a failed search empties the value and does not leave the old
    // one in place.
    std::string value = "stale";
    EXPECT_EQ(FindHeaderValue(block, c.name, value), c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  // The length 12 is given because a string built from the literal alone would stop at the NUL.
  // The value must come back with all 3 of its bytes.
  const std::string nul_block = Block(std::string("X-Nul: a\0b\r\n", 12));
  std::string value;
  ASSERT_TRUE(FindHeaderValue(nul_block, "X-Nul", value));
  EXPECT_EQ(value, std::string("a\0b", 3));
}

TEST(HeaderFields, ContentLengthIsNoneValidOrInvalid) {
  struct Case {
    const char* name;
    std::string fields;
    ContentLength::Kind kind;
    std::int64_t value;
  };
  // A value is digits only and at most 9223372036854775807, the largest 64-bit signed number; one
  // more is invalid and does not wrap. Leading zeros do not make it octal, so 0042 is 42. Repeats
  // are accepted when they agree, as two fields or as a list. A NUL makes the value invalid, where
  // reading up to it would have given 1000.
  const Case cases[] = {
      {"None", "Server: x\r\n", ContentLength::kNone, 0},
      {"Zero", "Content-Length: 0\r\n", ContentLength::kValid, 0},
      {"LowerCaseName", "content-length:1234\r\n", ContentLength::kValid, 1234},
      {"Beyond4GiB", "Content-Length: 5000000000\r\n", ContentLength::kValid, 5000000000},
      {"Largest", "Content-Length: 9223372036854775807\r\n", ContentLength::kValid,
       9223372036854775807},
      {"LeadingZeros", "Content-Length: 0042\r\n", ContentLength::kValid, 42},
      {"SameTwice", "Content-Length: 42\r\nContent-Length: 42\r\n", ContentLength::kValid, 42},
      {"SameList", "Content-Length: 42, 42\r\n", ContentLength::kValid, 42},
      {"LfOnly", "Content-Length: 7\n", ContentLength::kValid, 7},
      {"Is2To63", "Content-Length: 9223372036854775808\r\n", ContentLength::kInvalid, 0},
      {"Huge", "Content-Length: 99999999999999999999999\r\n", ContentLength::kInvalid, 0},
      {"Negative", "Content-Length: -1\r\n", ContentLength::kInvalid, 0},
      {"Plus", "Content-Length: +5\r\n", ContentLength::kInvalid, 0},
      {"NotANumber", "Content-Length: abc\r\n", ContentLength::kInvalid, 0},
      {"Empty", "Content-Length:\r\n", ContentLength::kInvalid, 0},
      {"TrailingText", "Content-Length: 100 bytes\r\n", ContentLength::kInvalid, 0},
      {"Nul",
       std::string("Content-Length: 1000\0"
                   "9\r\n",
                   24),
       ContentLength::kInvalid, 0},
      {"TwoDifferent", "Content-Length: 1000\r\nContent-Length: 4096\r\n", ContentLength::kInvalid,
       0},
      {"DifferentList", "Content-Length: 1000, 4096\r\n", ContentLength::kInvalid, 0},
  };
  for (const Case& c : cases) {
    const ContentLength length = ReadContentLength(Block(c.fields));
    EXPECT_EQ(length.kind, c.kind) << c.name;
    // For the other kinds the value is not part of what is promised here, so only the kind is
    // compared.
    if (c.kind == ContentLength::kValid) {
      EXPECT_EQ(length.value, c.value) << c.name;
    }
  }
}

TEST(HeaderFields, TransferCoding) {
  struct Case {
    std::string fields;
    TransferCoding coding;
  };
  // Only a single "chunked", in any case of letters, counts as kChunked. Another coding, a second
  // one or a parameter gives kUnsupported, also when the codings are spread over two fields: gzip
  // in one and chunked in the next must not pass as chunked.
  const Case cases[] = {
      {"Content-Length: 5\r\n", TransferCoding::kNone},
      {"Transfer-Encoding: chunked\r\n", TransferCoding::kChunked},
      {"transfer-encoding:  Chunked \r\n", TransferCoding::kChunked},
      {"Transfer-Encoding: gzip\r\n", TransferCoding::kUnsupported},
      {"Transfer-Encoding: gzip, chunked\r\n", TransferCoding::kUnsupported},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", TransferCoding::kUnsupported},
      {"Transfer-Encoding: chunked, chunked\r\n", TransferCoding::kUnsupported},
      {"Transfer-Encoding: chunked;q=1\r\n", TransferCoding::kUnsupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadTransferCoding(Block(c.fields)), c.coding) << c.fields;
  }
}

TEST(HeaderFields, FaultsThatMakeTheReplyUnusable) {
  struct Case {
    const char* name;
    std::string fields;
    std::string fault;
  };
  const Case cases[] = {
      {"Plain", "Content-Length: 5\r\nETag: \"x\"\r\n", ""},
      {"NoLength", "Server: x\r\n", ""},
      {"SameLengthTwice", "Content-Length: 5\r\nContent-Length: 5\r\n", ""},
      {"WhiteSpaceAfterTheStatusLine", " X-Long: a\r\nContent-Length: 5\r\n",
       "white space before the first header field"},
      {"TwoLengths", "Content-Length: 1000\r\nContent-Length: 4096\r\n",
       "two different Content-Length values"},
      {"LengthNotANumber", "Content-Length: 10x\r\n", "invalid Content-Length"},
      {"LengthWithNul",
       std::string("Content-Length: 10\0"
                   "00\r\n",
                   23),
       "invalid Content-Length"},
      // A Transfer-Encoding overrides any Content-Length.
      {"ChunkedOverridesLength", "Transfer-Encoding: chunked\r\nContent-Length: x\r\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderFault(Block(c.fields)), c.fault) << c.name;
  }
}

TEST(HeaderFields, ServerTextIsPrintableAndBounded) {
  const struct {
    std::string text;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"Not Found", 200, "Not Found"},
      {"a\x9b"
       "2J\x1b[K\x07\\b\x7f",
       200, "a\\x9b2J\\x1b[K\\x07\\x5cb\\x7f"},
      {"caf\xc3\xa9", 200, "caf\\xc3\\xa9"},
      {std::string(3000, 'z'), 200, std::string(200, 'z') + "..."},
      {"abcdef", 3, "abc..."},
      {"", 200, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerText(c.text, c.max), c.shown) << c.shown;
  }
}

TEST(HeaderFields, RetryAfterIsSecondsOrADateInAnyOfItsForms) {
  // 1994-11-06 08:49:37 UTC, the example date of HTTP.
  constexpr std::int64_t kDate = 784111777;
  struct Case {
    const char* value;
    std::int64_t now;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"120", kDate, 120},
      {" 0 ", kDate, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kDate - 30, 30},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kDate - 5, 5},
      {"Sun Nov  6 08:49:37 1994", kDate - 1, 1},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kDate + 100, 0},  // in the past: at once
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0, 0},
      // Dates before 1970 are dates in the past too.
      {"Wed, 31 Dec 1969 23:59:59 GMT", kDate, 0},
      {"Mon Jan  1 00:00:00 1900", kDate, 0},
      {"Sat, 01 Jan 0000 00:00:00 GMT", kDate, 0},
      {"99999999999999999999999", kDate, INT64_MAX / 2},
      {"", kDate, -1},
      {"-5", kDate, -1},
      {"1.5", kDate, -1},
      {"10 s", kDate, -1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", kDate, -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", kDate, -1},
      {"Sun, 06 Nov 1994 25:49:37 GMT", kDate, -1},
      {"soon", kDate, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadRetryAfter(c.value, c.now), c.seconds) << c.value;
  }
}

}  // namespace
