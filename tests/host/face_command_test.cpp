// `quenlo face`: the control's face drawn through its drawing interface into a BMP file.
#include <gtest/gtest.h>

#include <vector>

#include "platform/drawing/drawing.h"
#include "quenlo_command.h"
#include "support/temp_dir.h"

namespace {

platform::Bitmap load(const std::string& path) {
  const std::string bytes = support::read_file(path);
  return platform::load_bitmap({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(FaceCommand, UnscaledItIsTheFaceBitmap) {
  support::TempDir dir;
  const support::CommandResult r =
      support::run_quenlo({"face", dir.file("face.bmp")}, {"XDG_DATA_HOME=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const platform::Bitmap drawn = load(dir.file("face.bmp"));
  const platform::Bitmap face = load(std::string(QUENLO_SOURCE_DIR) + "/resources/face.bmp");
  // Either bitmap may be null when it could not be loaded, so both are checked before they are
  // dereferenced.
  ASSERT_TRUE(drawn && face);
  ASSERT_EQ(drawn->width(), 93);
  ASSERT_EQ(drawn->height(), 93);
  for (std::int32_t y = 0; y < 93; ++y) {
    for (std::int32_t x = 0; x < 93; ++x) {
      // ASSERT ends the test at the first wrong pixel; EXPECT could report up to 93 * 93 = 8649 of
      // them.
      ASSERT_EQ(drawn->pixel(x, y), face->pixel(x, y)) << x << "," << y;
    }
  }
}

TEST(FaceCommand, StretchedToTheSizeAsked) {
  support::TempDir dir;
  const support::CommandResult r = support::run_quenlo(
      {"face", "--size", "186x31", dir.file("wide.bmp")}, {"XDG_DATA_HOME=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const platform::Bitmap drawn = load(dir.file("wide.bmp"));
  const platform::Bitmap face = load(std::string(QUENLO_SOURCE_DIR) + "/resources/face.bmp");
  ASSERT_TRUE(drawn && face);
  ASSERT_EQ(drawn->width(), 186);
  ASSERT_EQ(drawn->height(), 31);
  // Twice as wide, a third as high: each drawn pixel is the face's nearest one.
  for (std::int32_t y = 0; y < 31; ++y) {
    for (std::int32_t x = 0; x < 186; ++x) {
      // 186 / 93 = 2, so columns 2n and 2n + 1 both show source column n. 93 / 31 = 3, so row y
      // stands for source rows 3y to 3y + 2 and takes the middle one: y = 30 reads row 91. A
      // scaler that took the first row of each three would fail here.
      ASSERT_EQ(drawn->pixel(x, y), face->pixel(x / 2, y * 3 + 1)) << x << "," << y;
    }
  }
}

TEST(FaceCommand, AnUnwritablePathFails) {
  support::TempDir dir;
  const support::CommandResult r = support::run_quenlo({"face", dir.file("no/such/dir/face.bmp")},
                                                       {"XDG_DATA_HOME=" + dir.path()});
  // 74 is EX_IOERR of sysexits.h, which tells a failed write apart from the 64 of a usage error.
  // The temporary directory exists, but the directories below it do not.
  EXPECT_EQ(r.status, 74);
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

}  // namespace
