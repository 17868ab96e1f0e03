// Class-level answers of the control (type library, miscellaneous status, property pages) and
// the Properties verb.
#include <string>

#include "control/QuenloApp.h"
#include "control/QuenloCtrl.h"
#include "platform/automation/typelib.h"
#include "platform/drawing/property_frame.h"
#include "quenlo/quenlo.h"
#include "resources/Resources.h"

namespace {

// OLEMISC flags of the control's registration.
constexpr std::uint32_t OLEMISC_RECOMPOSEONRESIZE = 0x1;
constexpr std::uint32_t OLEMISC_CANTLINKINSIDE = 0x10;
constexpr std::uint32_t OLEMISC_INSIDEOUT = 0x80;
constexpr std::uint32_t OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr std::uint32_t OLEMISC_SETCLIENTSITEFIRST = 0x20000;

constexpr std::uint32_t QUENLO_OLEMISC = OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST |
                                         OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
                                         OLEMISC_RECOMPOSEONRESIZE;
static_assert(QUENLO_OLEMISC == 0x20191);

}  // namespace

HRESULT CQuenloCtrl::GetTypeLib(LCID lcid, std::shared_ptr<const platform::TypeLib>* out) {
  if (out == nullptr) return E_POINTER;
  try {
    return platform::load_reg_type_lib(quenlo::kTypeLibId, quenlo::kTypeLibMajor,
                                       quenlo::kTypeLibMinor, lcid, out);
  } catch (...) {
    out->reset();
    return E_OUTOFMEMORY;
  }
}

std::uint32_t CQuenloCtrl::GetMiscStatus() { return QUENLO_OLEMISC; }

std::vector<CLSID> CQuenloCtrl::GetPropPageIDs() { return {quenlo::kPropPageClsid}; }

HRESULT CQuenloCtrl::OnProperties() {
  std::vector<platform::PropertyPage*> pages;
  HRESULT hr = S_OK;
  try {
    for (const CLSID& clsid : GetPropPageIDs()) {
      void* factory = nullptr;
      hr = theApp.GetClassObject(clsid, IID_IClassFactory, &factory);
      if (FAILED(hr)) break;
      void* page = nullptr;
      hr = static_cast<IClassFactory*>(factory)->CreateInstance(nullptr, platform::kIidPropertyPage,
                                                                &page);
      static_cast<IClassFactory*>(factory)->Release();
      if (FAILED(hr)) break;
      pages.push_back(static_cast<platform::PropertyPage*>(page));
    }
    if (SUCCEEDED(hr)) {
      platform::PropertyFrame frame(resources::load_string(IDS_QUENLO) + " Properties", pages);
      hr = platform::show_property_frame(frame);
    }
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  for (platform::PropertyPage* page : pages) page->Release();
  return hr;
}
