// Placeholder until the dispatch table lands.
#include "control/QuenloCtrl.h"

HRESULT CQuenloCtrl::GetIDsOfNames(const IID&, const char* const*, std::uint32_t, LCID,
                                   DISPID*) {
  return E_NOTIMPL;
}

HRESULT CQuenloCtrl::Invoke(DISPID, const IID&, LCID, std::uint16_t, DISPPARAMS*, VARIANT*,
                            void*, std::uint32_t*) {
  return E_NOTIMPL;
}

void CQuenloCtrl::OnDraw(platform::DeviceContext&, const platform::Rect&, const platform::Rect&) {}
