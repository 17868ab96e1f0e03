#include "platform/drawing/drawing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using platform::Rgb;
using platform::Surface;

// A colour that tells its coordinates apart.
Rgb Mark(int x, int y) {
  return Rgb{static_cast<std::uint8_t>(x * 10 + 1), static_cast<std::uint8_t>(y * 10 + 2), 7};
}

platform::Bitmap Marked(int width, int height) {
  auto bitmap = std::make_shared<Surface>(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) bitmap->set_pixel(x, y, Mark(x, y));
  return bitmap;
}

std::span<const std::uint8_t> Bytes(const std::vector<std::uint8_t>& v) { return v; }

TEST(Bmp, EncodeAndLoadRoundTripWithRowPadding) {
  for (int width : {1, 2, 3, 4, 5}) {  // 3, 6, 9, 12, 15 bytes a row: every padding
    const platform::Bitmap original = Marked(width, 3);
    const std::vector<std::uint8_t> bytes = platform::encode_bmp(*original);
    const platform::Bitmap back = platform::load_bitmap(bytes);
    ASSERT_NE(back, nullptr) << width;
    ASSERT_EQ(back->width(), width);
    ASSERT_EQ(back->height(), 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < width; ++x) EXPECT_EQ(back->pixel(x, y), Mark(x, y)) << x << "," << y;
  }
}

TEST(Bmp, LoadsTopDownRowsAndSavesAFile) {
  std::vector<std::uint8_t> bytes = platform::encode_bmp(*Marked(2, 2));
  // Make it top-down: negative height, rows swapped (each row 6 bytes + 2 padding).
  const std::int32_t minus_two = -2;
  std::memcpy(&bytes[22], &minus_two, 4);
  std::swap_ranges(bytes.begin() + 54, bytes.begin() + 62, bytes.begin() + 62);
  const platform::Bitmap top_down = platform::load_bitmap(bytes);
  ASSERT_NE(top_down, nullptr);
  EXPECT_EQ(top_down->pixel(0, 0), Mark(0, 0));
  EXPECT_EQ(top_down->pixel(1, 1), Mark(1, 1));

  support::TempDir dir;
  ASSERT_TRUE(platform::save_bmp(*top_down, dir.file("out.bmp")));
  const std::string saved = support::read_file(dir.file("out.bmp"));
  const platform::Bitmap again =
      platform::load_bitmap({reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->pixel(1, 0), Mark(1, 0));
  EXPECT_FALSE(platform::save_bmp(*top_down, dir.file("no/such/dir.bmp")));
}

TEST(Bmp, RefusesWhatIsNotAWhole24BitBitmap) {
  const std::vector<std::uint8_t> good = platform::encode_bmp(*Marked(4, 4));
  auto with = [&](std::size_t at, std::vector<std::uint8_t> patch) {
    std::vector<std::uint8_t> b = good;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"not BM", with(0, {'X', 'M'})},
      {"32 bits", with(28, {32, 0})},
      {"compressed", with(30, {1, 0, 0, 0})},
      {"zero width", with(18, {0, 0, 0, 0})},
      {"huge width", with(18, {0xFF, 0xFF, 0xFF, 0x0F})},
      {"data cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"pixel offset past the end", with(10, {0xFF, 0xFF, 0, 0})},
      {"header size past the end", with(14, {0xFF, 0xFF, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::load_bitmap(Bytes(c.bytes)), nullptr) << c.what;
}

class Stretch : public ::testing::Test {
 protected:
  // Copies all of `source` into (x, y, w, h) of a fresh `dest_w` × `dest_h` surface filled with
  // kBack.
  Surface Draw(const platform::Bitmap& source, int dest_w, int dest_h, int x, int y, int w, int h) {
    Surface target(dest_w, dest_h, kBack);
    platform::DeviceContext dc(target);
    auto mem = platform::DeviceContext::create_compatible(&dc);
    mem->select_bitmap(source);
    EXPECT_TRUE(dc.stretch_blt(x, y, w, h, *mem, 0, 0, source->width(), source->height(),
                               platform::kSrcCopy));
    return target;
  }
  static constexpr Rgb kBack{200, 0, 200};
};

TEST_F(Stretch, NearestNeighbourInEachDirection) {
  // Each case: the source column (or row) every destination column (or row) shows.
  const struct {
    int src_w, src_h, dst_w, dst_h;
    std::vector<int> columns, rows;
  } cases[] = {
      {2, 2, 2, 2, {0, 1}, {0, 1}},              // unscaled
      {2, 2, 4, 4, {0, 0, 1, 1}, {0, 0, 1, 1}},  // doubled
      {4, 1, 2, 3, {1, 3}, {0, 0, 0}},           // halved across, tripled down
      {3, 2, 7, 1, {0, 0, 1, 1, 1, 2, 2}, {1}},  // uneven growth; rows shrink
      {5, 5, 2, 5, {1, 3}, {0, 1, 2, 3, 4}},     // shrink one way only
  };
  for (const auto& c : cases) {
    const Surface out = Draw(Marked(c.src_w, c.src_h), c.dst_w, c.dst_h, 0, 0, c.dst_w, c.dst_h);
    for (int j = 0; j < c.dst_h; ++j)
      for (int i = 0; i < c.dst_w; ++i)
        EXPECT_EQ(out.pixel(i, j), Mark(c.columns[i], c.rows[j]))
            << c.src_w << "x" << c.src_h << " -> " << c.dst_w << "x" << c.dst_h << " at " << i
            << "," << j;
  }
}

TEST_F(Stretch, DrawsAtItsOwnPositionAndClipsToTheSurface) {
  const Surface out = Draw(Marked(2, 2), 5, 5, 3, -1, 4, 4);  // 4 × 4 at (3, -1)
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      const bool inside = x >= 3 && y <= 2;
      const Rgb expected = inside ? Mark((x - 3) / 2, (y + 1) / 2) : kBack;
      EXPECT_EQ(out.pixel(x, y), expected) << x << "," << y;
    }
  }
}

TEST_F(Stretch, RefusesBadRequestsAndDrawsNothing) {
  Surface target(4, 4, kBack);
  platform::DeviceContext dc(target);
  auto mem = platform::DeviceContext::create_compatible(&dc);
  mem->select_bitmap(Marked(2, 2));
  EXPECT_FALSE(dc.stretch_blt(0, 0, 4, 4, *mem, 0, 0, 2, 2, 0x00EE0086)) << "only SRCCOPY";
  EXPECT_FALSE(dc.stretch_blt(0, 0, 0, 4, *mem, 0, 0, 2, 2, platform::kSrcCopy));
  EXPECT_FALSE(dc.stretch_blt(0, 0, -4, 4, *mem, 0, 0, 2, 2, platform::kSrcCopy));
  EXPECT_FALSE(dc.stretch_blt(0, 0, 4, 4, *mem, 1, 0, 2, 2, platform::kSrcCopy))
      << "past the source";
  EXPECT_FALSE(dc.stretch_blt(0, 0, 4, 4, *mem, -1, 0, 2, 2, platform::kSrcCopy));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(target.pixel(x, y), kBack);
  // Entirely outside the surface: nothing to draw, not an error.
  EXPECT_TRUE(dc.stretch_blt(10, 10, 4, 4, *mem, 0, 0, 2, 2, platform::kSrcCopy));
}

TEST(DeviceContext, SelectAndStretchModeFollowGdiRules) {
  Surface target(2, 2);
  platform::DeviceContext dc(target);
  EXPECT_FALSE(dc.is_memory());
  EXPECT_EQ(dc.select_bitmap(Marked(1, 1)), nullptr) << "a surface context selects no bitmap";

  auto mem = platform::DeviceContext::create_compatible(&dc);
  ASSERT_TRUE(mem->is_memory());
  EXPECT_EQ(mem->surface().width(), 1) << "starts with a 1 x 1 bitmap";
  const platform::Bitmap first = Marked(3, 3);
  const platform::Bitmap stock = mem->select_bitmap(first);
  ASSERT_NE(stock, nullptr);
  EXPECT_EQ(mem->select_bitmap(nullptr), nullptr);
  EXPECT_EQ(&mem->surface(), first.get()) << "a null bitmap changes nothing";
  EXPECT_EQ(mem->select_bitmap(stock), first);

  EXPECT_EQ(dc.set_stretch_mode(platform::kColorOnColor), platform::kBlackOnWhite);
  EXPECT_EQ(dc.set_stretch_mode(9), 0);
  EXPECT_EQ(dc.stretch_mode(), platform::kColorOnColor);
}

TEST(Surface, RgbBufferCopiesHonourTheStride) {
  // 2 × 2 pixels, rows of 8 bytes (6 used).
  std::vector<std::uint8_t> buffer = {1, 2, 3, 4, 5, 6, 99, 99, 7, 8, 9, 10, 11, 12, 99, 99};
  Surface s = Surface::from_rgb(buffer.data(), 2, 2, 8);
  ASSERT_EQ(s.width(), 2);
  EXPECT_EQ(s.pixel(1, 1), (Rgb{10, 11, 12}));
  s.set_pixel(0, 1, Rgb{70, 80, 90});
  s.copy_to_rgb(buffer.data(), 8);
  EXPECT_EQ(buffer,
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 99, 99, 70, 80, 90, 10, 11, 12, 99, 99}));
  EXPECT_TRUE(Surface::from_rgb(buffer.data(), 2, 2, 5).empty()) << "stride shorter than a row";
  EXPECT_TRUE(Surface::from_rgb(nullptr, 2, 2, 8).empty());
}

}  // namespace
