// The control's face: bitmap 202 stretched into the bounds rectangle, by OnDraw and through
// the drawing interface a host uses.
#include <gtest/gtest.h>

#include <vector>

#include "control/QuenloCtrl.h"
#include "platform/drawing/drawing.h"
#include "quenlo/com_ptr.h"
#include "resources/Resources.h"

namespace {

using platform::Rgb;
using platform::Surface;

constexpr Rgb kBack{255, 0, 255};

struct ControlDeleter {
  void operator()(CQuenloCtrl* c) const { c->Release(); }
};
using ControlPtr = std::unique_ptr<CQuenloCtrl, ControlDeleter>;

class Face : public ::testing::Test {
 protected:
  Surface Draw(int surface_w, int surface_h, const platform::Rect& bounds) {
    Surface surface(surface_w, surface_h, kBack);
    platform::DeviceContext dc(surface);
    ctrl_->OnDraw(dc, bounds, bounds);
    EXPECT_EQ(dc.stretch_mode(), platform::kColorOnColor);
    return surface;
  }
  // Where destination pixel `i` of `dest` samples a source of `src` pixels: the centre of the
  // destination pixel mapped onto the source.
  static int Sample(int i, int dest, int src) { return (2 * i + 1) * src / (2 * dest); }

  ControlPtr ctrl_{new CQuenloCtrl};
  const platform::Bitmap face_ =
      platform::load_bitmap(resources::find(platform::kResBitmap, IDB_QUENLO_FACE));
};

TEST_F(Face, UnscaledAt93By93) {
  ASSERT_NE(face_, nullptr);
  const Surface out = Draw(93, 93, {0, 0, 93, 93});
  for (int y = 0; y < 93; ++y)
    for (int x = 0; x < 93; ++x) ASSERT_EQ(out.pixel(x, y), face_->pixel(x, y)) << x << "," << y;
}

TEST_F(Face, StretchedAndShrunkEachWayIndependently) {
  const Surface out = Draw(186, 50, {0, 0, 186, 50});
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 186; ++x) {
      ASSERT_EQ(out.pixel(x, y), face_->pixel(Sample(x, 186, 93), Sample(y, 50, 93)))
          << x << "," << y;
    }
  }
  // Doubled across: every source column shows twice, side by side.
  for (int x = 0; x < 186; x += 2) EXPECT_EQ(out.pixel(x, 25), out.pixel(x + 1, 25)) << x;
  // The corners of the picture reach the corners of the rectangle.
  EXPECT_EQ(out.pixel(0, 0), face_->pixel(0, 0));
  EXPECT_EQ(out.pixel(185, 49), face_->pixel(92, 92));
}

TEST_F(Face, FillsARectangleAwayFromTheOriginAndNothingElse) {
  const platform::Rect bounds{10, 20, 103, 113};
  const Surface out = Draw(120, 130, bounds);
  for (int y = 0; y < 130; ++y) {
    for (int x = 0; x < 120; ++x) {
      const bool inside =
          x >= bounds.left && x < bounds.right && y >= bounds.top && y < bounds.bottom;
      ASSERT_EQ(out.pixel(x, y), inside ? face_->pixel(x - 10, y - 20) : kBack) << x << "," << y;
    }
  }
}

TEST_F(Face, EmptyBoundsDrawNothing) {
  const Surface out = Draw(20, 20, {5, 5, 5, 15});
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(out.pixel(x, y), kBack);
}

TEST_F(Face, HostBufferThroughTheViewObject) {
  quenlo::ComPtr<IViewObject> view;
  ASSERT_EQ(ctrl_->QueryInterface(IID_IViewObject, view.put_void()), S_OK);
  // 100 × 60 pixels in rows of 304 bytes (4 bytes of padding the control must leave alone).
  const int width = 100, height = 60, stride = 304;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height, 0xAB);
  ASSERT_EQ(view->Draw(pixels.data(), width, height, stride, RECTL{4, 2, 97, 95}), S_OK);

  const Surface expected = Draw(width, height, {4, 2, 97, 95});
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels.data() + y * stride;
    for (int x = 0; x < width; ++x) {
      const Rgb want = expected.pixel(x, y) == kBack ? Rgb{0xAB, 0xAB, 0xAB} : expected.pixel(x, y);
      ASSERT_EQ((Rgb{row[3 * x], row[3 * x + 1], row[3 * x + 2]}), want) << x << "," << y;
    }
    for (int pad = 300; pad < stride; ++pad) ASSERT_EQ(row[pad], 0xAB);
  }
  EXPECT_EQ(view->Draw(nullptr, width, height, stride, RECTL{0, 0, 1, 1}), E_POINTER);
  EXPECT_EQ(view->Draw(pixels.data(), width, height, 299, RECTL{0, 0, 1, 1}), E_INVALIDARG);
  EXPECT_EQ(view->Draw(pixels.data(), 0, height, stride, RECTL{0, 0, 1, 1}), E_INVALIDARG);
}

}  // namespace
