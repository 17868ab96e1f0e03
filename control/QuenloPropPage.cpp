#include "control/QuenloPropPage.h"

#include "resources/Resources.h"

CQuenloPropPage::CQuenloPropPage() : caption_(resources::load_string(IDS_QUENLO_PPG_CAPTION)) {
  std::string error;
  platform::parse_dialog(
      platform::as_text(resources::find(platform::kResDialog, IDD_PROPPAGE_QUENLO)), &dialog_,
      &error);
  DoDataExchange(FALSE);
}

HRESULT CQuenloPropPage::QueryInterface(const IID& riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == platform::kIidPropertyPage) {
    *ppv = static_cast<platform::PropertyPage*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

std::uint32_t CQuenloPropPage::AddRef() { return refs_.add(); }

std::uint32_t CQuenloPropPage::Release() {
  const std::uint32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

HRESULT CQuenloPropPage::apply() {
  DoDataExchange(TRUE);
  return S_OK;
}

void CQuenloPropPage::DoDataExchange(BOOL bSaveAndValidate) {
  DDP_PostProcessing(bSaveAndValidate);
}

void CQuenloPropPage::DDP_PostProcessing(BOOL bSaveAndValidate) {
  if (bSaveAndValidate) dirty_ = false;
}
