// The VARIANT subset's 64-bit integers: made, converted and freed as the other types are.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/automation/automation.h"

namespace {

TEST(Variant, SixtyFourBitIntegersConvertWhereTheyFit) {
  const struct {
    std::int64_t value;
    bool fits_i4;
    const char* text;
  } cases[] = {
      {0, true, "0"},
      {INT32_MAX, true, "2147483647"},
      {INT32_MIN, true, "-2147483648"},
      {std::int64_t{INT32_MAX} + 1, false, "2147483648"},
      {4294979641, false, "4294979641"},
      {INT64_MAX, false, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    VARIANT v = platform::make_variant_i8(c.value);
    EXPECT_EQ(v.vt, VT_I8);
    EXPECT_EQ(v.llVal, c.value);
    std::int32_t small = 7;
    EXPECT_EQ(platform::variant_to_i4(v, small), c.fits_i4) << c.value;
    EXPECT_EQ(small, c.fits_i4 ? static_cast<std::int32_t>(c.value) : 7) << c.value;
    std::string text;
    EXPECT_TRUE(platform::variant_to_string(v, text));
    EXPECT_EQ(text, c.text);
    platform::variant_clear(v);
    EXPECT_EQ(v.vt, VT_EMPTY);
  }
}

}  // namespace
