// Byte counts read from the arguments of the control's events.
#include "gui/event_args.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/automation/automation.h"

namespace {

// A 64-bit integer variant as automation lays it out: VT_I8 (20), the value at the union's start.
VARIANT make_i8(std::int64_t value) {
  VARIANT v;
  platform::variant_init(v);
  v.vt = 20;
  std::memcpy(reinterpret_cast<unsigned char*>(&v) + offsetof(VARIANT, lVal), &value, sizeof value);
  return v;
}

TEST(EventArgs, CountsFromTheTypesTheControlFires) {
  const struct {
    const char* what;
    VARIANT v;
    std::optional<std::int64_t> count;
  } cases[] = {
      {"32-bit", platform::make_variant_i4(1 << 30), 1 << 30},
      {"64-bit past 2 GiB", make_i8(6'000'000'000), 6'000'000'000},
      {"text of a number", platform::make_variant_bstr("6000000001"), 6'000'000'001},
      {"text with more", platform::make_variant_bstr("12x"), std::nullopt},
      {"empty text", platform::make_variant_bstr(""), std::nullopt},
      {"a BOOL", platform::make_variant_bool(true), std::nullopt},
      {"nothing", VARIANT{VT_EMPTY, {}}, std::nullopt},
  };
  for (auto c : cases) {
    std::int64_t count = -5;
    EXPECT_EQ(gui::event_count(c.v, count), c.count.has_value()) << c.what;
    if (c.count) {
      EXPECT_EQ(count, *c.count) << c.what;
    }
    platform::variant_clear(c.v);
  }
}

}  // namespace
