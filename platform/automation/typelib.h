// Type libraries: the description of a module's automation classes and interfaces (members,
// DISPIDs, parameter names and types), carried by the module as its TYPELIB resource in a text
// form, registered under HKEY_CLASSES_ROOT and loaded back by GUID and version.
//
// Text form (see resource_text.h for tokens), one block per library, dispinterface and coclass:
//
//   library NAME GUID MAJOR.MINOR
//     lcid 0x409
//     flags control                      # any of: restricted control hidden
//     helpstring "text"
//     helpfile "file"
//   dispinterface NAME GUID
//     flags hidden
//     helpstring "text"
//     property DISPID NAME : TYPE
//     method DISPID NAME(TYPE PARAM, ...) : TYPE
//   coclass NAME GUID
//     flags creatable control
//     helpstring "text"
//     interface [default] [source] NAME
//
// TYPE is one of BOOL (VT_BOOL), long (VT_I4), hyper (VT_I8), BSTR (VT_BSTR); a method's result
// may also be
// void. GUIDs are written without braces. The library block comes first.
//
// Registration (all below HKEY_CLASSES_ROOT, the version as "%x.%x", the locale in hex):
//   TypeLib\{guid}\M.m                  (default) = the help string, or the name without one
//   TypeLib\{guid}\M.m\FLAGS            (default) = the library flags in decimal
//   TypeLib\{guid}\M.m\HELPDIR          (default) = the module's directory
//   TypeLib\{guid}\M.m\<lcid>\linux     (default) = the module's path
//   Interface\{iid}                     (default) = the interface's name
//   Interface\{iid}\TypeLib             (default) = {guid}; "Version" = M.m
//
// Threads: parsing and lookups are pure; registration goes through the registry, which any
// thread may use. A parsed library is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo/automation.h"
#include "quenlo/export.h"

// Result codes of type library registration and loading.
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = make_hresult(0x8002801Cu);
inline constexpr HRESULT TYPE_E_INVDATAREAD = make_hresult(0x80028018u);
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = make_hresult(0x80029C4Au);

namespace platform QUENLO_PLATFORM_API {

inline constexpr std::uint16_t kLibFlagRestricted = 0x1;  // LIBFLAG_FRESTRICTED
inline constexpr std::uint16_t kLibFlagControl = 0x2;     // LIBFLAG_FCONTROL
inline constexpr std::uint16_t kLibFlagHidden = 0x4;      // LIBFLAG_FHIDDEN

struct ParamDesc {
  std::string name;
  VARTYPE type = VT_EMPTY;
};

enum class MemberKind { property, method };

struct MemberDesc {
  DISPID id = 0;
  std::string name;
  MemberKind kind = MemberKind::method;
  VARTYPE type = VT_EMPTY;  // a property's type, a method's result (VT_EMPTY: none)
  std::vector<ParamDesc> params;

  // The index of parameter `name` (compared without regard to case), or -1.
  int find_param(std::string_view name) const;
};

struct InterfaceDesc {
  std::string name;
  IID iid{};
  std::string help_string;
  bool hidden = false;
  std::vector<MemberDesc> members;

  // Null when there is no such member. Names are compared without regard to case.
  const MemberDesc* find_member(DISPID id) const;
  const MemberDesc* find_member(std::string_view name) const;
};

struct CoclassDesc {
  std::string name;
  CLSID clsid{};
  std::string help_string;
  bool creatable = false;
  bool control = false;
  std::string default_interface;  // names of interfaces of the same library
  std::string default_source;
};

struct TypeLib {
  std::string name;
  GUID guid{};
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  LCID lcid = 0;
  std::uint16_t flags = 0;
  std::string help_string;
  std::string help_file;
  std::vector<InterfaceDesc> interfaces;
  std::vector<CoclassDesc> coclasses;

  const InterfaceDesc* find_interface(const IID& iid) const;
  const InterfaceDesc* find_interface(std::string_view name) const;
  const CoclassDesc* find_coclass(const CLSID& clsid) const;
};

// Case-insensitive (ASCII) comparison, as automation compares member names.
bool names_equal(std::string_view a, std::string_view b);

// Parses the text form. Null with `error` set ("line N: ...") when the text is malformed: an
// unknown keyword or type, a repeated DISPID, member or parameter name, a coclass naming an
// interface the library lacks, a missing library line.
std::shared_ptr<const TypeLib> parse_type_lib(std::string_view text, std::string* error);

// Registers `lib` as carried by the module at `module_path` (absolute). Registering again
// overwrites. S_OK; E_INVALIDARG for a relative path; TYPE_E_REGISTRYACCESS when the registry
// cannot be written (keys already written stay). The writes are flushed before it returns.
HRESULT register_type_lib(const TypeLib& lib, const std::string& module_path);

// Removes the registration of version major.minor of library `guid` (every locale of it, and
// the Interface keys that name it), the library's key when no version is left, and the TypeLib
// and Interface keys when they are left empty. S_OK also when it was not registered;
// TYPE_E_REGISTRYACCESS when the registry cannot be written. `lcid` is accepted for the
// familiar signature; all locales go.
HRESULT unregister_type_lib(const GUID& guid, std::uint16_t major, std::uint16_t minor, LCID lcid);

// Loads a registered library by GUID and version (the stand-in for LoadRegTypeLib). The locale
// key is looked up as `lcid`, then its primary language, then 0 (neutral), then any registered
// locale. The module path found there is read (read_module_resources) and its TYPELIB 1 parsed;
// it must carry the same GUID and version.
//   S_OK with *out set; TYPE_E_LIBNOTREGISTERED when the registry holds no such library or path;
//   TYPE_E_CANTLOADLIBRARY when the module cannot be read or carries another library;
//   TYPE_E_INVDATAREAD when its type library text is malformed.
HRESULT load_reg_type_lib(const GUID& guid, std::uint16_t major, std::uint16_t minor, LCID lcid,
                          std::shared_ptr<const TypeLib>* out);

// Loads TYPELIB 1 of the module file at `path`. Results as for load_reg_type_lib.
HRESULT load_type_lib_from_module(const std::string& path, std::shared_ptr<const TypeLib>* out);

}  // namespace QUENLO_PLATFORM_API
