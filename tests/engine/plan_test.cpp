// The pure pieces of the engine: the segment plan, range ends, number parsing and redirects.
#include <gtest/gtest.h>

#include "engine/DownloadJob.h"
#include "engine/ResolveThread.h"

namespace {

// Checks, mostly from tables, the functions that need no server, record or thread. PlanSegments
// cuts a length into ranges and SegmentStopOffset turns a range's end into the offset where
// fetching stops; the second test runs them together to show that the ranges join up. The number
// parsers are set side by side because they treat bad text differently: ParseLong clamps or gives
// 0, ParseRecordNumber refuses, and ParseContentLength gives 0. The rest covers redirect targets
// and the first digit of a status code.
TEST(SegmentPlan, RangesOfNewDownloads) {
  struct Case {
    std::int64_t length;
    std::int64_t from[SEGMENT_COUNT];
    // The last byte of each range, except that the last segment holds the length itself.
    std::int64_t to[SEGMENT_COUNT];
  };
  // The step is length / SEGMENT_COUNT rounded down, and the last segment takes the remainder. For
  // 1003 the step is 200, so the last range runs from 800 to the end. For 3 the step is 0: the
  // first four ranges end at -1, which makes them empty, and the last has the whole file.
  const Case cases[] = {
      {12, {0, 2, 4, 6, 8}, {1, 3, 5, 7, 12}},
      {1003, {0, 200, 400, 600, 800}, {199, 399, 599, 799, 1003}},
      {3, {0, 0, 0, 0, 0}, {-1, -1, -1, -1, 3}},
      {1, {0, 0, 0, 0, 0}, {-1, -1, -1, -1, 1}},
      {10240, {0, 2048, 4096, 6144, 8192}, {2047, 4095, 6143, 8191, 10240}},
      // Past 4 GiB every offset is beyond 32 bits.
      {4294979641,
       {0, 858995928, 1717991856, 2576987784, 3435983712},
       {858995927, 1717991855, 2576987783, 3435983711, 4294979641}},
  };
  for (const auto& c : cases) {
    std::int64_t from[SEGMENT_COUNT];
    std::int64_t to[SEGMENT_COUNT];
    PlanSegments(c.length, from, to);
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      EXPECT_EQ(from[i], c.from[i]) << "L=" << c.length << " segment " << i;
      EXPECT_EQ(to[i], c.to[i]) << "L=" << c.length << " segment " << i;
    }
  }
}

TEST(SegmentPlan, EveryByteBelongsToExactlyOneRange) {
  for (std::int64_t length :
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{4}, std::int64_t{5}, std::int64_t{6},
        std::int64_t{7}, std::int64_t{11}, std::int64_t{999}, std::int64_t{1000},
        std::int64_t{65537}, std::int64_t{2147483648}, std::int64_t{4294979641}, INT64_MAX}) {
    std::int64_t from[SEGMENT_COUNT];
    std::int64_t to[SEGMENT_COUNT];
    PlanSegments(length, from, to);
    // The first byte not yet covered. For length 7 the stops are 1, 2, 3, 4 and 7, and each range
    // starts where the one before it stopped.
    std::int64_t next = 0;
    for (int i = 0; i < SEGMENT_COUNT; ++i) {
      const std::int64_t stop = SegmentStopOffset(i, to[i], length);
      // For lengths 1, 2 and 4 the first four ranges are empty and the last starts at 0.
      if (stop <= from[i]) continue;  // an empty range
      EXPECT_EQ(from[i], next) << "L=" << length << " segment " << i;
      next = stop;
    }
    // The loop finds gaps and overlaps between ranges; this finds bytes left over after the last
    // one.
    EXPECT_EQ(next, length) << "L=" << length;
  }
}

TEST(SegmentPlan, StopOffsets) {
  // Segments before the last end after their last byte; the last ends at its end; none past
  // the file.
  EXPECT_EQ(SegmentStopOffset(0, 1999, 10000), 2000);
  EXPECT_EQ(SegmentStopOffset(3, 799, 1003), 800);
  EXPECT_EQ(SegmentStopOffset(4, 1003, 1003), 1003);
  // A stored end beyond the file is cut to the length, here from 2000 to 1003.
  EXPECT_EQ(SegmentStopOffset(4, 2000, 1003), 1003);
  // -1 + 1 = 0, so an empty range of a small file has nothing to fetch.
  EXPECT_EQ(SegmentStopOffset(0, -1, 3), 0);
  EXPECT_EQ(SegmentStopOffset(2, 5000, 4000), 4000);
  EXPECT_EQ(SegmentStopOffset(3, 3435983711, 4294979641), 3435983712);
  // Adding one to this end would overflow, so the limit has to apply without computing it.
  EXPECT_EQ(SegmentStopOffset(1, INT64_MAX, INT64_MAX), INT64_MAX);
}

// Leading blanks and a sign are accepted, and reading stops at the first character that is no
// digit. Text without digits gives 0, and values beyond 64 bits become the nearest limit.
TEST(Numbers, RecordNumbersReadAsTheyAreStored) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {{"0", 0},
               {"2048", 2048},
               {"  37", 37},
               {"-5", -5},
               {"+12", 12},
               {"12abc", 12},
               {"abc", 0},
               {"", 0},
               {"  ", 0},
               {"- 3", 0},
               {"2147483647", 2147483647},
               {"4294979641", 4294979641},
               {"-4294979641", -4294979641},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", INT64_MAX},
               {"-99999999999999999999", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(ParseLong(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(FormatLong(-1), "-1");
  EXPECT_EQ(FormatLong(1003), "1003");
  EXPECT_EQ(FormatLong(4294979641), "4294979641");
  EXPECT_EQ(FormatLong(INT64_MAX), "9223372036854775807");
}

// Zero is a valid position, so failure comes back as a separate result. A number too large is
// refused here, where ParseLong would clamp it. -1 must pass, since it is the planned end of empty
// ranges.
TEST(Numbers, StoredPositionsMustBeNumbersOfSixtyFourBits) {
  const struct {
    const char* text;
    bool usable;
    std::int64_t value;
  } cases[] = {{"4294979641", true, 4294979641},
               {" 2147483648", true, 2147483648},
               {"-1", true, -1},
               {"12abc", true, 12},
               {"9223372036854775807", true, INT64_MAX},
               {"9223372036854775808", false, 0},
               {"abc", false, 0},
               {"", false, 0},
               {"-", false, 0}};
  for (const auto& c : cases) {
    std::int64_t value = 0;
    EXPECT_EQ(ParseRecordNumber(c.text, &value), c.usable) << '"' << c.text << '"';
    // The output is compared just for accepted text; for refused text the result alone counts.
    if (c.usable) {
      EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
  }
}

// Here 0 means no usable size, so negative and overflowing values give 0 and are not clamped.
// Blanks on either side are allowed.
TEST(Numbers, ContentLengthMustBeAUsableSize) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {{"1000", 1000},
               {" 1234", 1234},
               {"1234 ", 1234},
               {"", 0},
               {"abc", 0},
               {"-5", 0},
               {"2147483647", 2147483647},
               {"2147483648", 2147483648},
               {"4294979641", 4294979641},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 0},
               {"99999999999999999999", 0},
               {"+7", 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseContentLength(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(Redirect, TargetsOfLocationValues) {
  const struct {
    const char* location;
    const char* base;
    const char* target;
  } cases[] = {
      {"http://other/file.zip", "http://s/a", "http://other/file.zip"},
      {"/dl/file.zip", "http://s.example/start", "http://s.example/dl/file.zip"},
      {"/dl/file.zip", "http://127.0.0.1:8080/start", "http://127.0.0.1:8080/dl/file.zip"},
      {"file.zip", "http://s/dir/old.zip?x=1", "http://s/dir/file.zip"},
      {"file.zip", "http://s/", "http://s/file.zip"},
      // No target named: none to follow.
      {"", "http://s/x", ""},
      // Scheme-relative: another server, the scheme of the base.
      {"//other:8081/p/f.bin", "http://s:81/x", "http://other:8081/p/f.bin"},
      // Dot segments go, also in an absolute target.
      {"../up/./f.bin", "http://s/a/b/c", "http://s/a/up/f.bin"},
      {"/a/../../f.bin", "http://s/x", "http://s/f.bin"},
      {"http://o/a/./b/../f", "http://s/x", "http://o/a/f"},
      {"?q=1", "http://s/d/f?old", "http://s/d/f?q=1"},
      // The scheme of the base carries over to a relative target.
      {"/f", "https://s/x", "https://s/f"},
      {"//o/f", "https://s:8443/x", "https://o/f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedirectTarget(c.location, c.base), c.target) << c.location << " from " << c.base;
  }
}

TEST(Status, FirstDigitOfTheCode) {
  EXPECT_TRUE(StatusBegins(200, '2'));
  EXPECT_TRUE(StatusBegins(206, '2'));
  EXPECT_TRUE(StatusBegins(302, '3'));
  // Values that are no status, such as -1 and 0, must not pass for success.
  EXPECT_FALSE(StatusBegins(-1, '2'));
  EXPECT_FALSE(StatusBegins(404, '2'));
  EXPECT_FALSE(StatusBegins(0, '2'));
}

}  // namespace
