// IViewObject: a host's RGB buffer drawn through OnDraw.
#include <limits>

#include "control/QuenloCtrl.h"
#include "platform/drawing/drawing.h"

HRESULT CQuenloCtrl::Draw(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                          std::int32_t stride, const RECTL& bounds) {
  if (pixels == nullptr) return E_POINTER;
  if (width <= 0 || height <= 0 || width > platform::Surface::kMaxSide ||
      height > platform::Surface::kMaxSide || stride / 3 < width) {
    return E_INVALIDARG;
  }
  try {
    platform::Surface surface = platform::Surface::from_rgb(pixels, width, height, stride);
    platform::DeviceContext dc(surface);
    const platform::Rect rcBounds{bounds.left, bounds.top, bounds.right, bounds.bottom};
    OnDraw(dc, rcBounds, rcBounds);
    surface.copy_to_rgb(pixels, stride);
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
