// Placeholder until drawing lands.
#include "control/QuenloCtrl.h"

HRESULT CQuenloCtrl::Draw(std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, const RECTL&) {
  return E_NOTIMPL;
}
