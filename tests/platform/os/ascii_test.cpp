// ASCII helpers: case-insensitive comparison and bounded decimal reading.
#include "platform/os/ascii.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using platform::ascii::Decimal;
using platform::ascii::read_decimal;

TEST(Ascii, EqualsNoCase) {
  EXPECT_TRUE(platform::ascii::equals_no_case("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(platform::ascii::equals_no_case("", ""));
  EXPECT_FALSE(platform::ascii::equals_no_case("http", "https"));
  // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' but are not letters.
  EXPECT_FALSE(platform::ascii::equals_no_case("@", "`"));
  EXPECT_FALSE(platform::ascii::equals_no_case("\xC4", "\xE4"));
}

TEST(Ascii, ReadDecimal) {
  struct Case {
    const char* text;
    std::int64_t limit;
    std::int64_t value;
    std::size_t length;
    bool overflow;
  };
  const Case cases[] = {
      {"", 100, 0, 0, false},
      {"x12", 100, 0, 0, false},
      {"-12", 100, 0, 0, false},  // no sign
      {" 12", 100, 0, 0, false},  // no white space
      {"0", 0, 0, 1, false},
      {"007", 100, 7, 3, false},
      {"65535", 65535, 65535, 5, false},
      {"65536", 65535, 65535, 5, true},
      {"5", 0, 0, 1, true},  // a limit below one digit
      {"9", 8, 8, 1, true},
      {"12-34", 100, 12, 2, false},  // up to the first other character
      {"2147483647", INT32_MAX, INT32_MAX, 10, false},
      {"2147483648", INT32_MAX, INT32_MAX, 10, true},
      {"99999999999999999999999", INT64_MAX, INT64_MAX, 23, true},  // digits counted past it
      {"9223372036854775807", INT64_MAX, INT64_MAX, 19, false},
  };
  for (const Case& c : cases) {
    const Decimal d = read_decimal(c.text, c.limit);
    EXPECT_EQ(d.value, c.value) << '"' << c.text << "\" limit " << c.limit;
    EXPECT_EQ(d.length, c.length) << '"' << c.text << "\" limit " << c.limit;
    EXPECT_EQ(d.overflow, c.overflow) << '"' << c.text << "\" limit " << c.limit;
  }
}

TEST(Ascii, SignedDecimalTakesSpaceAndOneSign) {
  const struct {
    const char* text;
    bool negative;
    std::int64_t value;
    std::size_t length;
  } cases[] = {
      {" \t42x", false, 42, 2}, {"+7", false, 7, 1}, {"-7", true, 7, 1}, {"--7", true, 0, 0},
      {"+-7", false, 0, 0},     {"- 7", true, 0, 0}, {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    const platform::ascii::SignedDecimal n = platform::ascii::read_signed_decimal(c.text, 100);
    EXPECT_EQ(n.negative, c.negative) << '"' << c.text << '"';
    EXPECT_EQ(n.digits.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(n.digits.length, c.length) << '"' << c.text << '"';
  }
  EXPECT_TRUE(platform::ascii::read_signed_decimal("-1000", 100).digits.overflow);
}

TEST(Ascii, PrefixWithoutCaseAndUnsafeBytes) {
  EXPECT_TRUE(platform::ascii::starts_with_no_case("HTTPS://x", "https://"));
  EXPECT_TRUE(platform::ascii::starts_with_no_case("http://", "HTTP://"));
  EXPECT_FALSE(platform::ascii::starts_with_no_case("http:", "http://"));
  EXPECT_FALSE(platform::ascii::starts_with_no_case("httpx://", "http://"));
  using namespace std::string_view_literals;
  for (const std::string_view text : {"a b"sv, "a\tb"sv, "a\x7f"sv, "\x01"sv, "a\0b"sv}) {
    EXPECT_TRUE(platform::ascii::has_space_or_control(text)) << text;
  }
  EXPECT_FALSE(platform::ascii::has_space_or_control("http://h/%20\xc3\xa9"));
}

TEST(Ascii, SkipSpace) {
  EXPECT_EQ(platform::ascii::skip_space(" \t\r\n\v\f12 "), "12 ");
  EXPECT_EQ(platform::ascii::skip_space("   "), "");
}

}  // namespace
