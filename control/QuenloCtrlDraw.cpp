// The control's face: bitmap 202 stretched into whatever rectangle the host gives.
#include <memory>

#include "control/QuenloCtrl.h"
#include "platform/drawing/drawing.h"
#include "resources/Resources.h"

void CQuenloCtrl::OnDraw(platform::DeviceContext& dc, const platform::Rect& rcBounds,
                         const platform::Rect&) {
  try {
    std::unique_ptr<platform::DeviceContext> memDC =
        platform::DeviceContext::create_compatible(&dc);
    // Loaded anew on every call; nothing is kept between draws.
    platform::Bitmap bitmap =
        platform::load_bitmap(resources::find(platform::kResBitmap, IDB_QUENLO_FACE));
    if (memDC == nullptr || bitmap == nullptr) return;
    const std::int32_t width = bitmap->width();
    const std::int32_t height = bitmap->height();
    platform::Bitmap oldBitmap = memDC->select_bitmap(bitmap);
    dc.set_stretch_mode(platform::kColorOnColor);
    dc.stretch_blt(rcBounds.left, rcBounds.top, rcBounds.width(), rcBounds.height(), *memDC, 0, 0,
                   width, height, platform::kSrcCopy);
    memDC->select_bitmap(oldBitmap);
    bitmap.reset();
    memDC.reset();
  } catch (...) {
    // Out of memory: the face is not drawn.
  }
}
