// CQuenloPropPage: the control's one property page, built from dialog 200 with the caption
// string 200 ("General"). It edits no property of its own: the control's settings are reached
// through the automation interface only, so applying it changes nothing.
//
// A reference-counted object created by its class factory with one reference; used on the
// thread that shows its frame.
#pragma once

#include <atomic>
#include <string>

#include "control/ObjectLock.h"
#include "platform/drawing/property_frame.h"
#include "quenlo/ref_count.h"

class CQuenloPropPage final : public platform::PropertyPage {
 public:
  CQuenloPropPage();

  // IUnknown: IUnknown and platform::kIidPropertyPage. Any thread.
  HRESULT QueryInterface(const IID& riid, void** ppv) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;

  // platform::PropertyPage.
  const std::string& caption() const override { return caption_; }
  const platform::DialogTemplate& dialog() const override { return dialog_; }
  bool is_dirty() const override { return dirty_; }
  // Runs the page's data exchange in the saving direction. S_OK.
  HRESULT apply() override;

  // The page's data exchange: exchanges no property, only completes the exchange
  // (DDP_PostProcessing). `bSaveAndValidate` is TRUE when the page's values go to the control.
  void DoDataExchange(BOOL bSaveAndValidate);

 private:
  ~CQuenloPropPage() = default;

  // Completes an exchange: once saved, the page holds no pending edits.
  void DDP_PostProcessing(BOOL bSaveAndValidate);

  ObjectLock object_lock_;
  quenlo::RefCount refs_;
  std::string caption_;
  platform::DialogTemplate dialog_;
  bool dirty_ = false;
};
