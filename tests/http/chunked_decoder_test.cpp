// The chunked body decoder: payload and the body's end for well-formed bodies however they are
// split, and the malformed or oversized bodies it refuses.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "http/ChunkedDecoder.h"

namespace {

// What one run of the decoder gave, gathered so that the same body can be compared across
// different piece sizes.
struct Outcome {
  std::string payload;
  bool done = false;
  bool failed = false;
  std::string error;
  std::size_t unused = 0;  // of the last piece
};

// Feeds `body` in pieces of `piece` bytes.
Outcome DecodeInPieces(const std::string& body, std::size_t piece) {
  // One decoder takes all the pieces in order, since it carries its state from call to call. The
  // piece size must not be 0, or the loop would never advance.
  CChunkedDecoder decoder;
  Outcome outcome;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // A copy that may be written to: Decode works in place and leaves the payload at the front of
    // the buffer, its length being the return value. The last piece may be shorter than the rest.
    std::string chunk = body.substr(at, piece);
    const std::size_t n = decoder.Decode(chunk.data(), chunk.size());
    outcome.payload.append(chunk, 0, n);
    outcome.unused = decoder.Unused();
  }
  outcome.done = decoder.Done();
  outcome.failed = decoder.Failed();
  outcome.error = decoder.Error();
  // The decoder's own running count must agree with the bytes it handed out, for good and
  // unfinished bodies alike.
  EXPECT_EQ(decoder.PayloadBytes(), static_cast<std::int64_t>(outcome.payload.size()));
  return outcome;
}

struct GoodCase {
  const char* name;
  std::string body;
  std::string payload;
  std::size_t unused;  // bytes after the end, fed whole
};

// Cases print by name, not as bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class ChunkedGood : public ::testing::TestWithParam<GoodCase> {};

// One piece holding everything, then 1, 2 and 7 bytes. Single bytes split the body at each
// possible place, between CR and LF and inside a size too; 2 and 7 make the cuts fall across the
// parts of a chunk.
TEST_P(ChunkedGood, DecodesTheSameInAnyPieces) {
  const GoodCase& c = GetParam();
  for (std::size_t piece : {c.body.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    const Outcome outcome = DecodeInPieces(c.body, piece);
    EXPECT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.failed) << outcome.error;
    EXPECT_EQ(outcome.payload, c.payload);
  }
  // Checked only for the body fed whole, because Unused() speaks of the last piece: for "HTTP/1.1
  // 200" that is 12, which a one-byte piece could not show.
  EXPECT_EQ(DecodeInPieces(c.body, c.body.size()).unused, c.unused);
}

// The sizes are hexadecimal in either case: "A" announces 10 bytes and "b" 11. A last chunk may be
// written "000", and CR LF inside the data is payload because the size, not the line end, says
// where a chunk stops. The closing lambda turns each case's name into the test's name, so names
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedGood,
    ::testing::Values(
        GoodCase{"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", 0},
        GoodCase{"EmptyBody", "0\r\n\r\n", "", 0},
        GoodCase{"UpperAndLowerHex", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
                 "0123456789abcdefghijk", 0},
        GoodCase{"LeadingZeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", 0},
        GoodCase{"LfAloneLineEnds", "5\nhello\n0\n\n", "hello", 0},
        GoodCase{"Extensions", "5;name=value\r\nhello\r\n5 ; x=\"q\"\r\nworld\r\n0;last\r\n\r\n",
                 "helloworld", 0},
        GoodCase{"Trailers", "5\r\nhello\r\n0\r\nExpires: never\r\nX-Sum:\tabc\r\n\r\n", "hello",
                 0},
        GoodCase{"CrLfInsideTheData", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", 0},
        GoodCase{"BytesAfterTheEndAreLeft", "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200", "abc", 12}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct BadCase {
  const char* name;
  std::string body;
  std::string error;                // part of the reason
  // Empty by default, since most faults come before any data; only the cases that fail after a
  // good chunk set it.
  std::string payload_before = {};  // payload handed out before the fault (fed byte by byte)
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ChunkedBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(ChunkedBad, FailsForGoodAndDecodesNothingMore) {
  const BadCase& c = GetParam();
  for (std::size_t piece : {c.body.size(), std::size_t{1}}) {
    SCOPED_TRACE(piece);
    CChunkedDecoder decoder;
    std::string payload;
    for (std::size_t at = 0; at < c.body.size(); at += piece) {
      std::string chunk = c.body.substr(at, piece);
      // Decode runs before append does, and chunk is passed by reference, so append copies the
      // bytes as decoded in place.
      payload.append(chunk, 0, decoder.Decode(chunk.data(), chunk.size()));
    }
    EXPECT_TRUE(decoder.Failed());
    EXPECT_FALSE(decoder.Done());
    EXPECT_NE(decoder.Error().find(c.error), std::string::npos) << decoder.Error();
    // Only byte by byte is the payload before the fault fixed. For a body fed whole the test
    // leaves open how much of it is returned.
    if (piece == 1) {
      EXPECT_EQ(payload, c.payload_before);
    }
    // A well-formed body after the fault must yield nothing: failure is final, and the decoder
    // does not pick up again at the next valid size line.
    std::string more = "5\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(decoder.Decode(more.data(), more.size()), 0u);
  }
}

// Sizes must fit a signed 64-bit count. 8000000000000000 is 2^63, one too many on its own;
// 7fffffffffffffff would fit, but after the one byte already decoded the total reaches 2^63 as
// well. The error texts are fragments, so the full wording may change around them.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedBad,
    ::testing::Values(
        BadCase{"NotHex", "zz\r\nhello\r\n0\r\n\r\n", "not a hexadecimal"},
        BadCase{"EmptySizeLine", "\r\nhello\r\n0\r\n\r\n", "not a hexadecimal"},
        BadCase{"NegativeSize", "-5\r\nhello\r\n0\r\n\r\n", "not a hexadecimal"},
        BadCase{"HexPrefix", "0x5\r\nhello\r\n0\r\n\r\n", "not a hexadecimal"},
        BadCase{"SpaceBeforeSize", " 5\r\nhello\r\n0\r\n\r\n", "not a hexadecimal"},
        BadCase{"GarbageAfterSize", "5 x\r\nhello\r\n0\r\n\r\n", "not a hexadecimal"},
        BadCase{"Size2To63", "8000000000000000\r\n", "too large"},
        BadCase{"SizeWithManyDigits", "fffffffffffffffffffff\r\n", "too large"},
        BadCase{"TotalPast2To63", "1\r\na\r\n7fffffffffffffff\r\n", "too large", "a"},
        BadCase{"DataNotFollowedByLineEnd", "5\r\nhelloXX\r\n0\r\n\r\n", "line end", "hello"},
        BadCase{"BareCrInSizeLine", "5\rx\nhello\r\n0\r\n\r\n", "not a hexadecimal"},
        BadCase{"ControlInExtension", "5;a\x01\r\nhello\r\n0\r\n\r\n", "control character"},
        BadCase{"SizeLineTooLong", "5;" + std::string(5000, 'x') + "\r\n", "too long"},
        BadCase{"TrailerWithoutColon", "0\r\nnot a field\r\n\r\n", "trailer"},
        BadCase{"FoldedTrailer", "0\r\nX-A: 1\r\n  folded\r\n\r\n", "trailer"},
        BadCase{"TrailerTooLong", "0\r\nX-A: " + std::string(70000, 'x') + "\r\n\r\n", "too long"},
        BadCase{"TrailerBlockTooLong",
                "0\r\n" +
                    [] {
                      // Each line is 10 + 100 + 2 = 112 bytes, so 625 of them make 70000. No line
                      // is long by itself; it is the sum over the block that must be refused,
                      // unlike the single long field in TrailerTooLong.
                      std::string lines;
                      while (lines.size() < 70000)
                        lines += "X-Filler: " + std::string(100, 'f') + "\r\n";
                      return lines;
                    }() +
                    "\r\n",
                "trailer too long"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Running out of input is not a fault, as more may still come. The third body has its last chunk
// but lacks the blank line that ends the trailer, so even that one is not done.
TEST(ChunkedDecoder, UnfinishedBodyIsNeitherDoneNorFailed) {
  for (const std::string body : {"5\r\nhel", "5\r\nhello\r\n", "5\r\nhello\r\n0\r\n", "5"}) {
    SCOPED_TRACE(body);
    const Outcome outcome = DecodeInPieces(body, body.size());
    EXPECT_FALSE(outcome.done);
    EXPECT_FALSE(outcome.failed);
  }
}

// A chunk's bytes count as confirmed when a valid size line follows them, which shows that its
// size was right. With 5 and 6 bytes the count is 0 after the first chunk, 5 once "6" is read, and
// 11 after the closing "0".
TEST(ChunkedDecoder, ConfirmsAChunkOnlyOnceTheNextSizeLineHasCome) {
  const struct {
    const char* name;
    std::string body;
    std::int64_t confirmed;
  } cases[] = {
      {"chunk data only", "5\r\nhello", 0},
      {"its line end", "5\r\nhello\r\n", 0},
      {"the next size line", "5\r\nhello\r\n6\r\n", 5},
      {"the last chunk", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 11},
      // A size of 7 swallows the line end and the next size line's digit; the byte after it
      // is chunk data, no size line.
      {"a size that claims too much", "5\r\nhello\r\n7\r\n wo\r\n3\r\nrld\r\n0\r\n\r\n", 5},
  };
  // In the last case the 7 bytes are " wo", CR, LF, "3" and CR. The LF left over can pass for the
  // line end, but "rld" is no size, so the second chunk is never confirmed and the count stays at
  // 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CChunkedDecoder decoder;
    std::string body = c.body;
    decoder.Decode(body.data(), body.size());
    EXPECT_EQ(decoder.ConfirmedBytes(), c.confirmed);
  }
}

}  // namespace
