#include "host/control_client.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/automation.h"
#include "platform/class_registry.h"
#include "quenlo/quenlo.h"

namespace host {

std::string module_beside_executable() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path() / "libquenlo.so").string();
}

HRESULT register_module(const std::string& module_path, bool unregister, std::string* error) {
  if (module_path.empty() || !std::filesystem::exists(module_path)) {
    if (error != nullptr) *error = "no module at '" + module_path + "'";
    return CO_E_DLLNOTFOUND;
  }
  // Stays loaded for the rest of the process, as the class registry keeps modules loaded.
  void* module = ::dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    if (error != nullptr) *error = ::dlerror();
    return CO_E_ERRORINDLL;
  }
  const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto* entry = reinterpret_cast<DllRegisterServerFn>(::dlsym(module, name));
  if (entry == nullptr) {
    if (error != nullptr) *error = std::string(module_path) + " has no " + name;
    return CO_E_ERRORINDLL;
  }
  const HRESULT hr = entry();
  if (FAILED(hr) && error != nullptr) *error = std::string(name) + " failed: " + hresult_text(hr);
  return hr;
}

std::string hresult_text(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<std::uint32_t>(hr));
  return text;
}

// ---- EventSink

HRESULT EventSink::QueryInterface(const IID& riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == quenlo::kEventsIid) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

std::uint32_t EventSink::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint32_t EventSink::Release() {
  const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT EventSink::GetIDsOfNames(const IID&, const char* const*, std::uint32_t count, LCID,
                                 DISPID* ids) {
  for (std::uint32_t i = 0; ids != nullptr && i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

HRESULT EventSink::Invoke(DISPID id, const IID&, LCID, std::uint16_t, DISPPARAMS* params,
                          VARIANT*, void*, std::uint32_t*) {
  const std::uint32_t count = params == nullptr ? 0 : params->cArgs;
  switch (id) {
    case quenlo::kEventDownloadStarted:
      return S_OK;
    case quenlo::kEventDownloadProgress: {
      // Arguments come last first: rgvarg[1] is lDownSize, rgvarg[0] lTotalSize.
      std::int32_t done = 0;
      std::int32_t total = 0;
      if (count != 2 || !platform::variant_to_i4(params->rgvarg[1], done) ||
          !platform::variant_to_i4(params->rgvarg[0], total)) {
        return DISP_E_TYPEMISMATCH;
      }
      platform::post_thread_message(host_thread_, kMsgDownloadProgress,
                                    static_cast<std::uint32_t>(done), total);
      return S_OK;
    }
    case quenlo::kEventDownloadFinished: {
      bool finished = false;
      if (count != 1 || !platform::variant_to_bool(params->rgvarg[0], finished)) {
        // The end of the download must reach the host whatever the argument says.
        finished = false;
      }
      platform::post_thread_message(host_thread_, kMsgDownloadFinished, finished ? 1 : 0);
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// ---- Control

Control::~Control() {
  unadvise();
  if (events_ != nullptr) events_->Release();
  if (dispatch_ != nullptr) dispatch_->Release();
}

HRESULT Control::create(std::string* error) {
  void* object = nullptr;
  std::string detail;
  HRESULT hr = platform::create_instance(quenlo::kControlProgId, IID_IDispatch, &object, &detail);
  if (hr == REGDB_E_CLASSNOTREG || hr == CO_E_DLLNOTFOUND) {
    // A fresh machine, or a registration whose module has gone: register the module that
    // came with this command and try once more.
    std::string why;
    const HRESULT registered = register_module(module_beside_executable(), false, &why);
    if (FAILED(registered)) {
      if (error != nullptr) *error = "cannot register the control: " + why;
      return registered;
    }
    hr = platform::create_instance(quenlo::kControlProgId, IID_IDispatch, &object, &detail);
  }
  if (FAILED(hr)) {
    if (error != nullptr) {
      *error = std::string("cannot create ") + quenlo::kControlProgId + ": " + hresult_text(hr);
      if (!detail.empty()) *error += " (" + detail + ")";
    }
    return hr;
  }
  dispatch_ = static_cast<IDispatch*>(object);
  void* events = nullptr;
  if (SUCCEEDED(dispatch_->QueryInterface(IID_IEventSource, &events))) {
    events_ = static_cast<IEventSource*>(events);
  }
  return S_OK;
}

HRESULT Control::invoke(std::string_view name, std::uint16_t flags,
                        std::initializer_list<VARIANT> args, VARIANT* result) {
  // Automation passes arguments last first.
  std::vector<VARIANT> reversed(args.begin(), args.end());
  std::reverse(reversed.begin(), reversed.end());
  auto clear_args = [&] {
    for (VARIANT& v : reversed) platform::variant_clear(v);
  };
  if (dispatch_ == nullptr) {
    clear_args();
    return E_POINTER;
  }
  const std::string member(name);
  const char* names[] = {member.c_str()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) {
    clear_args();
    return hr;
  }
  DISPID put_id = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), nullptr, static_cast<std::uint32_t>(reversed.size()), 0};
  if (flags == DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put_id;
    params.cNamedArgs = 1;
  }
  if (result != nullptr) platform::variant_init(*result);
  hr = dispatch_->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
  clear_args();
  return hr;
}

HRESULT Control::call(std::string_view name, std::initializer_list<VARIANT> args,
                      VARIANT* result) {
  return invoke(name, DISPATCH_METHOD, args, result);
}

HRESULT Control::put(std::string_view name, const VARIANT& value) {
  return invoke(name, DISPATCH_PROPERTYPUT, {value}, nullptr);
}

std::int32_t Control::call_i4(std::string_view name, std::initializer_list<VARIANT> args) {
  VARIANT result;
  platform::variant_init(result);
  std::int32_t value = 0;
  if (SUCCEEDED(call(name, args, &result)) && !platform::variant_to_i4(result, value)) value = 0;
  platform::variant_clear(result);
  return value;
}

std::string Control::call_string(std::string_view name, std::initializer_list<VARIANT> args) {
  VARIANT result;
  platform::variant_init(result);
  std::string text;
  if (SUCCEEDED(call(name, args, &result)) && !platform::variant_to_string(result, text)) {
    text.clear();
  }
  platform::variant_clear(result);
  return text;
}

HRESULT Control::advise(IDispatch* sink) {
  if (events_ == nullptr) return E_NOINTERFACE;
  unadvise();
  return events_->Advise(sink, &cookie_);
}

void Control::unadvise() {
  if (events_ != nullptr && cookie_ != 0) events_->Unadvise(cookie_);
  cookie_ = 0;
}

HRESULT Control::draw(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      std::int32_t stride) {
  if (dispatch_ == nullptr) return E_POINTER;
  void* object = nullptr;
  HRESULT hr = dispatch_->QueryInterface(IID_IViewObject, &object);
  if (FAILED(hr)) return hr;
  auto* view = static_cast<IViewObject*>(object);
  hr = view->Draw(pixels, width, height, stride, RECTL{0, 0, width, height});
  view->Release();
  return hr;
}

}  // namespace host
