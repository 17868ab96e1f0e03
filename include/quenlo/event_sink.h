// What every sink for the control's events repeats: an IDispatch for _DQuenloEvents whose only
// work is Invoke. Derive from EventSinkBase and implement Invoke; create the sink with `new` (it
// starts with one reference, the creator's) and hand it to IEventSource::Advise. Release deletes
// it at the last reference. The reference count may change on any thread.
//
//   class Sink final : public quenlo::EventSinkBase {
//     HRESULT Invoke(DISPID id, const IID&, LCID, std::uint16_t, DISPPARAMS* params, VARIANT*,
//                    void*, std::uint32_t*) override;
//   };
#pragma once

#include <cstdint>

#include "quenlo/automation.h"
#include "quenlo/quenlo.h"
#include "quenlo/ref_count.h"

namespace quenlo {

class EventSinkBase : public IDispatch {
 public:
  EventSinkBase(const EventSinkBase&) = delete;
  EventSinkBase& operator=(const EventSinkBase&) = delete;

  // The sink answers for IUnknown, IDispatch and _DQuenloEvents.
  HRESULT QueryInterface(const IID& riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kEventsIid) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return refs_.add(); }
  std::uint32_t Release() override {
    const std::uint32_t left = refs_.release();
    if (left == 0) delete this;
    return left;
  }
  // Events come by DISPID: the sink answers no names.
  HRESULT GetIDsOfNames(const IID&, const char* const*, std::uint32_t count, LCID,
                        DISPID* ids) override {
    for (std::uint32_t i = 0; ids != nullptr && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }

 protected:
  EventSinkBase() = default;
  virtual ~EventSinkBase() = default;

 private:
  RefCount refs_;
};

}  // namespace quenlo
