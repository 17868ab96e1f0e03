// Registration of in-process automation classes under HKEY_CLASSES_ROOT, and creation of their
// objects by ProgID or CLSID from the registered module.
//
// A control class (register_control_class):
//   CLSID\{clsid}                  (default) = type name
//   CLSID\{clsid}\InprocServer32   (default) = module path; "ThreadingModel" = "Apartment"
//   CLSID\{clsid}\ProgID           (default) = ProgID
//   CLSID\{clsid}\ToolboxBitmap32  (default) = "<module path>, <bitmap id>"
//   CLSID\{clsid}\MiscStatus       (default) = "0"
//   CLSID\{clsid}\MiscStatus\1     (default) = the miscellaneous status, decimal
//   CLSID\{clsid}\TypeLib          (default) = {type library GUID}
//   CLSID\{clsid}\Version          (default) = "M.m" (hexadecimal parts)
//   CLSID\{clsid}\Control          (no values)
//   <ProgID>                       (default) = type name
//   <ProgID>\CLSID                 (default) = {clsid}
// A property page class (register_property_page_class): CLSID\{clsid} with its type name and
// InprocServer32 with the module path, no ProgID.
//
// Modules are loaded with dlopen and stay loaded for the rest of the process; a module's
// DllCanUnloadNow only tells whether it is in use.
//
// Threads: any thread; the registry and the table of loaded modules are thread-safe. Objects
// created here are bound to the threading rules of their class (Apartment: use each on the
// thread that created it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quenlo/automation.h"
#include "quenlo/export.h"

// Result codes of loading a registered module.
inline constexpr HRESULT CO_E_DLLNOTFOUND = make_hresult(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = make_hresult(0x800401F9u);

namespace platform QUENLO_PLATFORM_API {

struct ControlClassInfo {
  CLSID clsid{};
  std::string prog_id;
  std::string type_name;
  std::string module_path;  // absolute
  std::uint32_t toolbox_bitmap = 1;
  std::uint32_t misc_status = 0;
  GUID type_lib{};
  std::uint16_t type_lib_major = 0;
  std::uint16_t type_lib_minor = 0;
};

// Writes the registration of a control class (overwriting an earlier one) and flushes it.
// False when the module path is not absolute, the ProgID is not a valid one (see
// is_valid_prog_id) or the registry cannot be written; keys already written then stay.
bool register_control_class(const ControlClassInfo& info);

// Writes the registration of a property page class and flushes it. False as above.
bool register_property_page_class(const CLSID& clsid, std::string_view type_name,
                                  std::string_view module_path);

// Deletes CLSID\{clsid} and, when `prog_id` is not empty, the ProgID's key, each with all it
// holds, and the CLSID key when it is left empty. True also when they were not registered;
// false when the registry cannot be written or the ProgID is invalid.
bool unregister_class(const CLSID& clsid, std::string_view prog_id);

// A ProgID names one registry key: 1 to 255 bytes, no backslash, no control character.
bool is_valid_prog_id(std::string_view prog_id);

// The CLSID registered for `prog_id`. S_OK; REGDB_E_CLASSNOTREG when it is not registered or
// its CLSID is malformed; E_INVALIDARG for an invalid ProgID.
HRESULT clsid_from_prog_id(std::string_view prog_id, CLSID* out);

// The module path registered for `clsid` (InprocServer32). S_OK; REGDB_E_CLASSNOTREG when
// there is none.
HRESULT registered_module(const CLSID& clsid, std::string* path);

// Loads the module registered for `clsid` (once per process) and asks its DllGetClassObject for
// interface `iid` of the class object. S_OK with *out set (the caller releases it);
// REGDB_E_CLASSNOTREG when not registered; CO_E_DLLNOTFOUND when the registered path is not
// absolute or no file is there; CO_E_ERRORINDLL when the file cannot be loaded or has no
// DllGetClassObject; otherwise the module's own result. `error`, when given, receives a
// description of a load failure.
HRESULT get_class_object(const CLSID& clsid, const IID& iid, void** out,
                         std::string* error = nullptr);

// Creates an object of the class named by `name` — a ProgID, or a CLSID in braces — through its
// class factory and asks it for `iid`. S_OK with *out set (the caller releases it); on failure
// *out is null and the result is that of clsid_from_prog_id, get_class_object or the factory.
HRESULT create_instance(std::string_view name, const IID& iid, void** out,
                        std::string* error = nullptr);

}  // namespace QUENLO_PLATFORM_API
