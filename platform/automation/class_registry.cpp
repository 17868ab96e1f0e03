#include "platform/automation/class_registry.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>

#include "platform/automation/guid.h"
#include "platform/os/mutex.h"
#include "platform/store/registry_tree.h"
#include "platform/testing/faults.h"

namespace platform QUENLO_PLATFORM_API {

namespace {

std::atomic<bool> g_fail_registration{false};

constexpr RegKey kRoot = RegKey::classes_root;

std::string clsid_key(const CLSID& clsid) { return "CLSID\\" + guid_to_string(clsid); }

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool ok(RegStatus status) { return status == RegStatus::ok; }

std::string version_text(std::uint16_t major, std::uint16_t minor) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%x", unsigned{major}, unsigned{minor});
  return text;
}

// Modules loaded for class objects; never unloaded.
struct LoadedModules {
  Mutex mutex;
  std::map<std::string, void*> handles GUARDED_BY(mutex);
};

LoadedModules& loaded_modules() {
  static LoadedModules* modules = new LoadedModules;
  return *modules;
}

HRESULT load_module(const std::string& path, DllGetClassObjectFn* entry, std::string* error) {
  struct stat info {};
  if (!is_absolute(path) || ::stat(path.c_str(), &info) != 0) {
    if (error != nullptr) *error = "no module at '" + path + "'";
    return CO_E_DLLNOTFOUND;
  }
  LoadedModules& modules = loaded_modules();
  void* handle = nullptr;
  {
    MutexLock lock(modules.mutex);
    const auto it = modules.handles.find(path);
    if (it != modules.handles.end()) handle = it->second;
  }
  if (handle == nullptr) {
    // Loaded outside the lock: the module's start-up code may itself create objects.
    ::dlerror();
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      if (error != nullptr) *error = why != nullptr ? why : "cannot load '" + path + "'";
      return CO_E_ERRORINDLL;
    }
    MutexLock lock(modules.mutex);
    modules.handles.emplace(path, handle);  // a second dlopen of the same file is harmless
  }
  void* symbol = ::dlsym(handle, "DllGetClassObject");
  if (symbol == nullptr) {
    if (error != nullptr) *error = "'" + path + "' has no DllGetClassObject";
    return CO_E_ERRORINDLL;
  }
  *entry = reinterpret_cast<DllGetClassObjectFn>(symbol);
  return S_OK;
}

}  // namespace

bool is_valid_prog_id(std::string_view prog_id) {
  if (prog_id.empty() || prog_id.size() > 255) return false;
  for (const char c : prog_id) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool register_control_class(const ControlClassInfo& info) {
  if (!is_absolute(info.module_path) || !is_valid_prog_id(info.prog_id)) return false;
  if (g_fail_registration.load()) return false;
  const std::string key = clsid_key(info.clsid);
  const std::string clsid_text = guid_to_string(info.clsid);
  const bool written =
      ok(set_key_string(kRoot, key, "", info.type_name)) &&
      ok(set_key_string(kRoot, key + "\\InprocServer32", "", info.module_path)) &&
      ok(set_key_string(kRoot, key + "\\InprocServer32", "ThreadingModel", "Apartment")) &&
      ok(set_key_string(kRoot, key + "\\ProgID", "", info.prog_id)) &&
      ok(set_key_string(kRoot, key + "\\ToolboxBitmap32", "",
                        info.module_path + ", " + std::to_string(info.toolbox_bitmap))) &&
      ok(set_key_string(kRoot, key + "\\MiscStatus", "", "0")) &&
      ok(set_key_string(kRoot, key + "\\MiscStatus\\1", "", std::to_string(info.misc_status))) &&
      ok(set_key_string(kRoot, key + "\\TypeLib", "", guid_to_string(info.type_lib))) &&
      ok(set_key_string(kRoot, key + "\\Version", "",
                        version_text(info.type_lib_major, info.type_lib_minor))) &&
      ok(set_key_string(kRoot, key + "\\Control", "", "")) &&
      ok(set_key_string(kRoot, info.prog_id, "", info.type_name)) &&
      ok(set_key_string(kRoot, info.prog_id + "\\CLSID", "", clsid_text));
  const bool flushed = ok(flush_registry());
  return written && flushed;
}

bool register_property_page_class(const CLSID& clsid, std::string_view type_name,
                                  std::string_view module_path) {
  if (!is_absolute(module_path)) return false;
  if (g_fail_registration.load()) return false;
  const std::string key = clsid_key(clsid);
  const bool written = ok(set_key_string(kRoot, key, "", type_name)) &&
                       ok(set_key_string(kRoot, key + "\\InprocServer32", "", module_path));
  const bool flushed = ok(flush_registry());
  return written && flushed;
}

bool unregister_class(const CLSID& clsid, std::string_view prog_id) {
  bool done = true;
  RegStatus status = delete_key_tree(kRoot, clsid_key(clsid));
  if (status != RegStatus::ok && status != RegStatus::not_found) done = false;
  if (!prog_id.empty()) {
    if (!is_valid_prog_id(prog_id)) return false;
    status = delete_key_tree(kRoot, prog_id);
    if (status != RegStatus::ok && status != RegStatus::not_found) done = false;
  }
  // The shared CLSID key goes too once empty, so a store is left as it was found.
  status = delete_key(kRoot, "CLSID");
  if (status != RegStatus::ok && status != RegStatus::not_found &&
      status != RegStatus::has_subkeys) {
    done = false;
  }
  return done;
}

HRESULT clsid_from_prog_id(std::string_view prog_id, CLSID* out) {
  if (!is_valid_prog_id(prog_id)) return E_INVALIDARG;
  std::string text;
  if (!ok(query_key_string(kRoot, std::string(prog_id) + "\\CLSID", "", &text))) {
    return REGDB_E_CLASSNOTREG;
  }
  return parse_guid(text, out) ? S_OK : REGDB_E_CLASSNOTREG;
}

HRESULT registered_module(const CLSID& clsid, std::string* path) {
  std::string text;
  if (!ok(query_key_string(kRoot, clsid_key(clsid) + "\\InprocServer32", "", &text)) ||
      text.empty()) {
    return REGDB_E_CLASSNOTREG;
  }
  *path = std::move(text);
  return S_OK;
}

HRESULT get_class_object(const CLSID& clsid, const IID& iid, void** out, std::string* error) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::string path;
  HRESULT hr = registered_module(clsid, &path);
  if (FAILED(hr)) {
    if (error != nullptr) *error = "class " + guid_to_string(clsid) + " is not registered";
    return hr;
  }
  DllGetClassObjectFn entry = nullptr;
  hr = load_module(path, &entry, error);
  if (FAILED(hr)) return hr;
  hr = entry(clsid, iid, out);
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

HRESULT create_instance(std::string_view name, const IID& iid, void** out, std::string* error) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CLSID clsid{};
  if (!name.empty() && name.front() == '{') {
    if (!parse_guid(name, &clsid)) return E_INVALIDARG;
  } else {
    const HRESULT hr = clsid_from_prog_id(name, &clsid);
    if (FAILED(hr)) {
      if (error != nullptr) *error = "'" + std::string(name) + "' is not registered";
      return hr;
    }
  }
  void* factory_ptr = nullptr;
  HRESULT hr = get_class_object(clsid, IID_IClassFactory, &factory_ptr, error);
  if (FAILED(hr)) return hr;
  auto* factory = static_cast<IClassFactory*>(factory_ptr);
  hr = factory->CreateInstance(nullptr, iid, out);
  factory->Release();
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

void testing::set_class_registration_failure(bool fail) { g_fail_registration.store(fail); }

}  // namespace QUENLO_PLATFORM_API
