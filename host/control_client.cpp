#include "host/control_client.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/automation/automation.h"
#include "platform/automation/class_registry.h"
#include "quenlo/quenlo.h"

namespace host {

namespace {

// Plain system calls rather than the file system library: these run at every start of the
// command, before anything else needs that library's code.
bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The absolute path `path` without empty and "." components, each ".." taking off the component
// before it (none above the root).
std::string normal_absolute(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string normal;
  for (const std::string_view part : parts) normal.append("/").append(part);
  return normal.empty() ? "/" : normal;
}

}  // namespace

std::string module_beside_executable() {
  char exe[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof exe) return {};
  const std::string_view path(exe, static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string dir(path.substr(0, slash));
  // A build keeps the module beside the command; an installed tree in its library directory.
  const std::string beside = dir + "/libquenlo.so";
  if (!file_exists(beside)) {
    const std::string installed = normal_absolute(dir + "/" + QUENLO_BIN_TO_LIB + "/libquenlo.so");
    if (file_exists(installed)) return installed;
  }
  return beside;
}

void preload_own_module() noexcept {
  try {
    const std::string own = module_beside_executable();
    // Stays loaded for the rest of the process, as the class registry keeps modules loaded.
    if (!own.empty()) ::dlopen(own.c_str(), RTLD_NOW | RTLD_LOCAL);
  } catch (...) {
    // Creating the control loads it then.
  }
}

HRESULT register_module(const std::string& module_path, bool unregister, std::string* error) {
  if (module_path.empty() || !file_exists(module_path)) {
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

bool event_count(const VARIANT& v, std::int64_t& out) {
  if (v.vt == VT_I8) {
    out = v.llVal;
    return true;
  }
  std::int32_t small = 0;
  if (!platform::variant_to_i4(v, small)) return false;
  out = small;
  return true;
}

// ---- EventSink

HRESULT EventSink::Invoke(DISPID id, const IID&, LCID, std::uint16_t, DISPPARAMS* params, VARIANT*,
                          void*, std::uint32_t*) {
  const std::uint32_t count = params == nullptr ? 0 : params->cArgs;
  switch (id) {
    case quenlo::kEventDownloadStarted: return S_OK;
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
    case quenlo::kEventDownloadState: {
      std::string text;
      if (count != 1 || !platform::variant_to_string(params->rgvarg[0], text)) {
        return DISP_E_TYPEMISMATCH;
      }
      {
        platform::MutexLock lock(state_mutex_);
        // A host that stopped taking them must not grow the sink without bound.
        if (states_.size() >= kMaxPendingStates) states_.pop_front();
        states_.push_back(std::move(text));
      }
      platform::post_thread_message(host_thread_, kMsgDownloadState, 0);
      return S_OK;
    }
    case kEventDownloadProgress64: {
      std::int64_t done = 0;
      std::int64_t total = 0;
      if (count != 2 || !event_count(params->rgvarg[1], done) ||
          !event_count(params->rgvarg[0], total) || done < 0 || total < 0) {
        return DISP_E_TYPEMISMATCH;
      }
      platform::post_thread_message(host_thread_, kMsgDownloadProgress64,
                                    static_cast<std::uintptr_t>(done),
                                    static_cast<std::intptr_t>(total));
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
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

std::string EventSink::take_state() {
  platform::MutexLock lock(state_mutex_);
  if (states_.empty()) return {};
  std::string text = std::move(states_.front());
  states_.pop_front();
  return text;
}

// ---- Control

Control::~Control() { unadvise(); }

namespace {

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return !a.empty() && !b.empty() && ::stat(a.c_str(), &first) == 0 &&
         ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Whether the registration of the control (its ProgID and its class) names `module`.
// `gone` tells a registration to repair: none at all, or one whose module file is missing.
bool registered_to(const std::string& module, bool* gone) {
  CLSID clsid{};
  std::string path;
  const bool found = SUCCEEDED(platform::clsid_from_prog_id(quenlo::kControlProgId, &clsid)) &&
                     clsid == quenlo::kControlClsid &&
                     SUCCEEDED(platform::registered_module(quenlo::kControlClsid, &path));
  *gone = !found || !file_exists(path);
  return found && same_file(path, module);
}

// Creates the control from `module` itself through its class factory, without the registry.
HRESULT create_from_module(const std::string& module, void** object, std::string* error) {
  if (module.empty()) {
    *error = "the command's own path cannot be read";
    return CO_E_DLLNOTFOUND;
  }
  // Stays loaded for the rest of the process, as the class registry keeps modules loaded.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : "cannot load " + module;
    return CO_E_ERRORINDLL;
  }
  auto* entry = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
  if (entry == nullptr) {
    *error = module + " has no DllGetClassObject";
    return CO_E_ERRORINDLL;
  }
  quenlo::ComPtr<IClassFactory> factory;
  HRESULT hr = entry(quenlo::kControlClsid, IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) {
    *error = "DllGetClassObject of " + module + " failed: " + hresult_text(hr);
    return hr;
  }
  hr = factory->CreateInstance(nullptr, IID_IDispatch, object);
  if (FAILED(hr)) *error = "the class factory of " + module + " failed: " + hresult_text(hr);
  return hr;
}

}  // namespace

HRESULT Control::create(std::string* error) {
  // The command drives the module of its own build. The registry names one module per user;
  // when that is another build's (a sanitizer build, an older install), it stays untouched and
  // this build's module is loaded directly; the same when the store cannot be written.
  const std::string own = module_beside_executable();
  void* object = nullptr;
  std::string detail;
  bool gone = false;
  bool ours = registered_to(own, &gone);
  if (!ours && gone) {
    // A fresh machine, or a registration whose module has gone: register ours. A store that
    // refuses the registration is no reason to fail.
    std::string ignored;
    ours = SUCCEEDED(register_module(own, false, &ignored)) && registered_to(own, &gone);
  }
  HRESULT hr = E_FAIL;
  if (ours) {
    hr = platform::create_instance(quenlo::kControlProgId, IID_IDispatch, &object, &detail);
  }
  if (FAILED(hr)) {
    detail.clear();
    hr = create_from_module(own, &object, &detail);
  }
  if (FAILED(hr)) {
    if (error != nullptr) {
      *error = std::string("cannot create ") + quenlo::kControlProgId + ": " + hresult_text(hr);
      if (!detail.empty()) *error += " (" + detail + ")";
    }
    return hr;
  }
  dispatch_ = quenlo::ComPtr<IDispatch>(static_cast<IDispatch*>(object));
  if (FAILED(dispatch_->QueryInterface(IID_IEventSource, events_.put_void()))) events_.reset();
  return S_OK;
}

HRESULT Control::invoke(std::string_view name, std::uint16_t flags,
                        std::initializer_list<VARIANT> args, VARIANT* result) {
  // Automation passes arguments last first.
  std::vector<VARIANT> reversed(args.begin(), args.end());
  std::reverse(reversed.begin(), reversed.end());
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = E_POINTER;
  if (dispatch_) {
    const std::string member(name);
    const char* names[] = {member.c_str()};
    hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  }
  if (FAILED(hr)) {
    for (VARIANT& v : reversed) platform::variant_clear(v);
    return hr;
  }
  return invoke_id(id, flags, reversed, result);
}

HRESULT Control::invoke_id(DISPID id, std::uint16_t flags, std::vector<VARIANT>& reversed,
                           VARIANT* result) {
  HRESULT hr = E_POINTER;
  if (result != nullptr) platform::variant_init(*result);
  if (dispatch_) {
    DISPID put_id = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), nullptr, static_cast<std::uint32_t>(reversed.size()), 0};
    if (flags == DISPATCH_PROPERTYPUT) {
      params.rgdispidNamedArgs = &put_id;
      params.cNamedArgs = 1;
    }
    hr = dispatch_->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
  }
  for (VARIANT& v : reversed) platform::variant_clear(v);
  return hr;
}

HRESULT Control::call_id(DISPID id, std::initializer_list<VARIANT> args, VARIANT* result) {
  std::vector<VARIANT> reversed(args.begin(), args.end());
  std::reverse(reversed.begin(), reversed.end());
  return invoke_id(id, DISPATCH_METHOD, reversed, result);
}

std::string Control::error_detail() {
  VARIANT result;
  platform::variant_init(result);
  std::string text;
  if (SUCCEEDED(call_id(quenlo::kDispGetErrorDetail, {}, &result)) &&
      !platform::variant_to_string(result, text)) {
    text.clear();
  }
  platform::variant_clear(result);
  return text;
}

HRESULT Control::call(std::string_view name, std::initializer_list<VARIANT> args, VARIANT* result) {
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
  std::string text;
  call_string(name, args, &text);
  return text;
}

HRESULT Control::call_string(std::string_view name, std::initializer_list<VARIANT> args,
                             std::string* out) {
  VARIANT result;
  platform::variant_init(result);
  HRESULT hr = call(name, args, &result);
  out->clear();
  if (SUCCEEDED(hr) && !platform::variant_to_string(result, *out)) {
    out->clear();
    hr = DISP_E_TYPEMISMATCH;
  }
  platform::variant_clear(result);
  return hr;
}

HRESULT Control::advise(IDispatch* sink) {
  if (!events_) return E_NOINTERFACE;
  unadvise();
  return events_->Advise(sink, &cookie_);
}

void Control::unadvise() {
  if (events_ && cookie_ != 0) events_->Unadvise(cookie_);
  cookie_ = 0;
}

HRESULT Control::draw(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      std::int32_t stride) {
  if (!dispatch_) return E_POINTER;
  quenlo::ComPtr<IViewObject> view;
  const HRESULT hr = dispatch_->QueryInterface(IID_IViewObject, view.put_void());
  if (FAILED(hr)) return hr;
  return view->Draw(pixels, width, height, stride, RECTL{0, 0, width, height});
}

}  // namespace host
