// The control's IDispatch over _DQuenlo: member names and parameter types come from the
// module's type library; Invoke converts the arguments, calls the member and returns its result
// as a VARIANT the caller owns.
#include <new>
#include <string>
#include <vector>

#include "control/QuenloApp.h"
#include "control/QuenloCtrl.h"
#include "platform/automation/automation.h"
#include "platform/automation/typelib.h"
#include "quenlo/quenlo.h"

namespace {

const platform::InterfaceDesc* DispatchInterface() {
  const std::shared_ptr<const platform::TypeLib> lib = AfxGetModuleTypeLib();
  return lib == nullptr ? nullptr : lib->find_interface(quenlo::kDispatchIid);
}

// One converted argument.
struct Argument {
  std::string text;
  std::int32_t number = 0;
  bool flag = false;
};

HRESULT Convert(const VARIANT& in, VARTYPE type, Argument* out) {
  bool ok = false;
  switch (type) {
    case VT_BSTR: ok = platform::variant_to_string(in, out->text); break;
    case VT_I4: ok = platform::variant_to_i4(in, out->number); break;
    case VT_BOOL: ok = platform::variant_to_bool(in, out->flag); break;
    default: break;
  }
  return ok ? S_OK : DISP_E_TYPEMISMATCH;
}

void SetArgErr(std::uint32_t* argErr, std::uint32_t index) {
  if (argErr != nullptr) *argErr = index;
}

// The arguments of `member` from `params` in declaration order. Positional arguments come in
// reverse order in rgvarg, after the named ones, whose DISPIDs are the parameters' indexes.
HRESULT CollectArguments(const platform::MemberDesc& member, const DISPPARAMS& params,
                         std::vector<Argument>* out, std::uint32_t* argErr) {
  const std::size_t count = member.params.size();
  if (params.cNamedArgs > params.cArgs) return E_INVALIDARG;
  if (params.cArgs != count) return DISP_E_BADPARAMCOUNT;
  if (params.cArgs > 0 && params.rgvarg == nullptr) return E_INVALIDARG;
  if (params.cNamedArgs > 0 && params.rgdispidNamedArgs == nullptr) return E_INVALIDARG;

  // slot[k]: the index in rgvarg of parameter k.
  std::vector<std::int64_t> slot(count, -1);
  const std::uint32_t positional = params.cArgs - params.cNamedArgs;
  for (std::uint32_t k = 0; k < positional; ++k) slot[k] = params.cArgs - 1 - k;
  for (std::uint32_t i = 0; i < params.cNamedArgs; ++i) {
    const DISPID id = params.rgdispidNamedArgs[i];
    if (id < 0 || static_cast<std::size_t>(id) >= count ||
        slot[static_cast<std::size_t>(id)] >= 0) {
      SetArgErr(argErr, i);
      return DISP_E_PARAMNOTFOUND;
    }
    slot[static_cast<std::size_t>(id)] = i;
  }

  out->assign(count, Argument{});
  for (std::size_t k = 0; k < count; ++k) {
    const auto index = static_cast<std::uint32_t>(slot[k]);
    const HRESULT hr = Convert(params.rgvarg[index], member.params[k].type, &(*out)[k]);
    if (FAILED(hr)) {
      SetArgErr(argErr, index);
      return hr;
    }
  }
  return S_OK;
}

// Hands a string result to the caller, or frees it when the caller wants none.
void ReturnString(BSTR text, VARIANT* result) {
  if (result == nullptr) {
    platform::free_bstr(text);
    return;
  }
  result->vt = VT_BSTR;
  result->bstrVal = text;
}

HRESULT InvokeProperty(CQuenloCtrl& ctrl, const platform::MemberDesc& member, std::uint16_t flags,
                       const DISPPARAMS& params, VARIANT* result, std::uint32_t* argErr) {
  if (member.id != quenlo::kDispUseProxy) return DISP_E_MEMBERNOTFOUND;
  if ((flags & DISPATCH_PROPERTYPUT) != 0) {
    if (params.cArgs != 1) return DISP_E_BADPARAMCOUNT;
    if (params.rgvarg == nullptr) return E_INVALIDARG;
    if (params.cNamedArgs != 1 || params.rgdispidNamedArgs == nullptr ||
        params.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
      return DISP_E_PARAMNOTFOUND;
    }
    Argument value;
    const HRESULT hr = Convert(params.rgvarg[0], member.type, &value);
    if (FAILED(hr)) {
      SetArgErr(argErr, 0);
      return hr;
    }
    ctrl.SetUseProxy(value.flag ? TRUE : FALSE);
    return S_OK;
  }
  if ((flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) == 0) return DISP_E_MEMBERNOTFOUND;
  if (params.cArgs != 0) return DISP_E_BADPARAMCOUNT;
  if (result != nullptr) *result = platform::make_variant_bool(ctrl.GetUseProxy() != FALSE);
  return S_OK;
}

HRESULT InvokeMethod(CQuenloCtrl& ctrl, const platform::MemberDesc& member, std::uint16_t flags,
                     const DISPPARAMS& params, VARIANT* result, std::uint32_t* argErr) {
  if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) return DISP_E_MEMBERNOTFOUND;
  if (member.id == quenlo::kDispSetProxyInfo && params.cArgs == 4 && params.cNamedArgs == 0 &&
      params.rgvarg != nullptr) {
    // Beyond the declared host and port: the user and password that answer the proxy's Basic
    // challenge, positional only.
    const VARTYPE types[4] = {VT_BSTR, VT_I4, VT_BSTR, VT_BSTR};
    Argument given[4];
    for (std::uint32_t k = 0; k < 4; ++k) {
      const HRESULT hr = Convert(params.rgvarg[3 - k], types[k], &given[k]);
      if (FAILED(hr)) {
        SetArgErr(argErr, 3 - k);
        return hr;
      }
    }
    ctrl.SetProxyInfo(given[0].text, given[1].number, given[2].text, given[3].text);
    return S_OK;
  }
  std::vector<Argument> args;
  const HRESULT hr = CollectArguments(member, params, &args, argErr);
  if (FAILED(hr)) return hr;
  switch (member.id) {
    case quenlo::kDispStartDownload:
      ctrl.StartDownload(args[0].text, args[1].text, args[2].text, args[3].text);
      return S_OK;
    case quenlo::kDispStopDownload: ctrl.StopDownload(); return S_OK;
    case quenlo::kDispGetRealDownloadUrl:
      ReturnString(ctrl.GetRealDownloadUrl(args[0].text, args[1].text, args[2].text), result);
      return S_OK;
    case quenlo::kDispSetProxyInfo: ctrl.SetProxyInfo(args[0].text, args[1].number); return S_OK;
    case quenlo::kDispGetErrorCode:
      if (result != nullptr) *result = platform::make_variant_i4(ctrl.GetErrorCode());
      return S_OK;
    case quenlo::kDispGetErrorDesc:
      ReturnString(ctrl.GetErrorDesc(args[0].number), result);
      return S_OK;
    case quenlo::kDispGetErrorDetail: ReturnString(ctrl.GetErrorDetail(), result); return S_OK;
    case quenlo::kDispSetCaFile: ctrl.SetCaFile(args[0].text); return S_OK;
    case quenlo::kDispSetChecksum:
      // Never an error here: a checksum that cannot be used fails the next start instead, so no
      // download runs unverified.
      ctrl.SetChecksum(args[0].text);
      return S_OK;
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace

HRESULT CQuenloCtrl::GetIDsOfNames(const IID& riid, const char* const* names, std::uint32_t count,
                                   LCID, DISPID* ids) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (names == nullptr || ids == nullptr) return E_POINTER;
  const platform::InterfaceDesc* iface = DispatchInterface();
  if (iface == nullptr) return E_FAIL;
  const platform::MemberDesc* member = names[0] == nullptr ? nullptr : iface->find_member(names[0]);
  if (member == nullptr) {
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  ids[0] = member->id;
  HRESULT hr = S_OK;
  for (std::uint32_t i = 1; i < count; ++i) {
    const int index = names[i] == nullptr ? -1 : member->find_param(names[i]);
    ids[i] = index >= 0 ? index : DISPID_UNKNOWN;
    if (index < 0) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT CQuenloCtrl::Invoke(DISPID id, const IID& riid, LCID, std::uint16_t flags,
                            DISPPARAMS* params, VARIANT* result, void*, std::uint32_t* argErr) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (result != nullptr) platform::variant_init(*result);
  try {
    const platform::InterfaceDesc* iface = DispatchInterface();
    if (iface == nullptr) return E_FAIL;
    const platform::MemberDesc* member = iface->find_member(id);
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
    const DISPPARAMS none{nullptr, nullptr, 0, 0};
    const DISPPARAMS& args = params != nullptr ? *params : none;
    if (member->kind == platform::MemberKind::property) {
      return InvokeProperty(*this, *member, flags, args, result, argErr);
    }
    return InvokeMethod(*this, *member, flags, args, result, argErr);
  } catch (const std::bad_alloc&) {
    if (result != nullptr) platform::variant_clear(*result);
    return E_OUTOFMEMORY;
  } catch (...) {
    if (result != nullptr) platform::variant_clear(*result);
    return E_FAIL;
  }
}
