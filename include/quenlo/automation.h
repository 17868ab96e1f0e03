// The automation types that a host and the control module exchange: GUIDs, result codes,
// automation strings, a VARIANT subset, IUnknown, IDispatch, IClassFactory and the event
// source. These keep their familiar automation names because they are the contract a host
// programs against; the platform layer that implements them uses its own modern style.
//
// At global scope are only the names a host of a COM-style API expects (HRESULT, GUID, VARIANT,
// IUnknown, S_OK, ...), so the header can sit beside common C headers. BOOL is quenlo::BOOL:
// <X11/Xmd.h> and others declare a BOOL of their own. TRUE and FALSE are macros defined only
// when no other header has defined them (curses redefines them to the same values). Code that
// wants the short global names BOOL and make_hresult defines QUENLO_GLOBAL_ALIASES.
//
// Strings are narrow UTF-8 text. An automation string (BSTR) is allocated by the platform
// (platform::alloc_bstr) and freed by whoever owns it (platform::free_bstr); every string that
// a method returns is owned by the caller.
#pragma once

#include <cstdint>
#include <cstring>

using HRESULT = std::int32_t;
using DISPID = std::int32_t;
using LCID = std::uint32_t;
using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;
using BSTR = char*;  // points at the text; a 32-bit byte length sits just before it

namespace quenlo {
// The 32-bit truth value of the automation interface: 0 is false, anything else true.
using BOOL = std::int32_t;
// The HRESULT whose bits are `value`.
constexpr HRESULT make_hresult(std::uint32_t value) { return static_cast<HRESULT>(value); }
}  // namespace quenlo

#ifdef QUENLO_GLOBAL_ALIASES
using BOOL = quenlo::BOOL;
using quenlo::make_hresult;
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = quenlo::make_hresult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = quenlo::make_hresult(0x80004002u);
inline constexpr HRESULT E_POINTER = quenlo::make_hresult(0x80004003u);
inline constexpr HRESULT E_FAIL = quenlo::make_hresult(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = quenlo::make_hresult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = quenlo::make_hresult(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = quenlo::make_hresult(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = quenlo::make_hresult(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = quenlo::make_hresult(0x80040154u);
inline constexpr HRESULT SELFREG_E_TYPELIB = quenlo::make_hresult(0x80040200u);
inline constexpr HRESULT SELFREG_E_CLASS = quenlo::make_hresult(0x80040201u);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = quenlo::make_hresult(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = quenlo::make_hresult(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = quenlo::make_hresult(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = quenlo::make_hresult(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = quenlo::make_hresult(0x80020006u);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = quenlo::make_hresult(0x8002000Eu);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = quenlo::make_hresult(0x80040200u);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = quenlo::make_hresult(0x8002801Du);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Variant types of the subset carried here.
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_I8 = 20;

struct VARIANT {
  VARTYPE vt;
  union {
    std::int32_t lVal;     // VT_I4
    std::int64_t llVal;    // VT_I8
    VARIANT_BOOL boolVal;  // VT_BOOL
    BSTR bstrVal;          // VT_BSTR, owned by the variant
  };
};

// Arguments of IDispatch::Invoke, in reverse order as automation passes them: rgvarg[0] is the
// last argument.
struct DISPPARAMS {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  std::uint32_t cArgs;
  std::uint32_t cNamedArgs;
};

inline constexpr std::uint16_t DISPATCH_METHOD = 1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_UNKNOWN = -1;

// Interface identifiers of the runtime's own interfaces.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_IEventSource = {
    0x6b1f7d0e, 0x3c2a, 0x4f51, {0x9a, 0x63, 0x1d, 0x52, 0xe8, 0x0b, 0x47, 0xc9}};

struct IUnknown {
  virtual HRESULT QueryInterface(const IID& riid, void** ppv) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IDispatch : IUnknown {
  // Maps member names (compared without regard to case) to DISPIDs; unknown names get
  // DISPID_UNKNOWN and the call returns DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDsOfNames(const IID& riid, const char* const* names, std::uint32_t count,
                                LCID lcid, DISPID* ids) = 0;
  // Calls member `id`. `result` may be null; when given it receives a value the caller owns
  // (clear it with platform::variant_clear). `argErr`, when given, receives the index of a
  // mismatched argument.
  virtual HRESULT Invoke(DISPID id, const IID& riid, LCID lcid, std::uint16_t flags,
                         DISPPARAMS* params, VARIANT* result, void* excepInfo,
                         std::uint32_t* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& riid, void** ppv) = 0;
  virtual HRESULT LockServer(quenlo::BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The outgoing side of a control: a host advises an IDispatch sink and receives every event as
// an Invoke with the event's DISPID and arguments, on the thread that fires it.
struct IEventSource : IUnknown {
  virtual HRESULT Advise(IDispatch* sink, std::uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;

 protected:
  ~IEventSource() = default;
};

inline constexpr IID IID_IViewObject = {
    0x3e2f9a51, 0x7c04, 0x4b8e, {0xa1, 0x6d, 0x52, 0x0f, 0xc8, 0x93, 0x2b, 0x7e}};

struct RECTL {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};

// The drawing side of a control: a host gives a 24-bit RGB surface (3 bytes a pixel in R, G, B
// order, rows of `stride` bytes, top row first) and the rectangle to fill with the control's face.
struct IViewObject : IUnknown {
  virtual HRESULT Draw(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                       std::int32_t stride, const RECTL& bounds) = 0;

 protected:
  ~IViewObject() = default;
};

// The module exports a host looks up with dlsym.
using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& riid, void** ppv);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
