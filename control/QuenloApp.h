// CQuenloApp: the module object. The module's two class factories (the control and its
// property page), its registration, and the four exports a host finds with dlsym.
//
// Loading the module constructs the object and runs InitInstance; unloading runs ExitInstance.
// When InitInstance fails, the module stays loaded but hands out no class factory, so no object
// can be created.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "quenlo/automation.h"

namespace platform {
struct TypeLib;
}

class CQuenloApp {
 public:
  CQuenloApp() = default;
  virtual ~CQuenloApp() = default;
  CQuenloApp(const CQuenloApp&) = delete;
  CQuenloApp& operator=(const CQuenloApp&) = delete;

  // Start of the module: the framework's own start (the module's resources must be well formed),
  // then the socket layer's. TRUE when both succeed; otherwise the module stays unusable.
  // Called once, at load, before any other thread can use the module.
  virtual BOOL InitInstance();
  // End of the module: the socket layer's end, then the framework's. Returns 0. At unload.
  virtual int ExitInstance();

  // True between a successful InitInstance and ExitInstance. Any thread.
  bool IsRunning() const { return running_.load(); }

  // The class factory of `clsid` as interface `riid`. S_OK with *ppv set (a static object;
  // AddRef and Release keep it alive regardless); CLASS_E_CLASSNOTAVAILABLE for another class
  // or while the module is not running; E_NOINTERFACE for an interface other than
  // IUnknown and IClassFactory. Any thread.
  HRESULT GetClassObject(const CLSID& clsid, const IID& riid, void** ppv) const;

  // S_OK when no object of the module lives and no server lock is held; S_FALSE otherwise.
  HRESULT CanUnloadNow() const;

 protected:
  // The socket layer's start and end. Linux sockets need no start; these remain the points
  // where the module takes and releases the process's socket layer. TRUE on success.
  virtual BOOL StartSockets();
  virtual void StopSockets();

 private:
  std::atomic<bool> running_{false};
  // Load and unload only.
  bool sockets_started_ = false;
};

// The one module object.
extern CQuenloApp theApp;

// A class factory of the module: creates a new object of its class for every request. Factories
// are static objects; their reference count does not govern their life. Any thread.
class COleObjectFactory : public IClassFactory {
 public:
  // A new object with one reference, or null when it cannot be made.
  using CreateFn = IUnknown* (*)();

  COleObjectFactory(const CLSID& clsid, const char* lpszProgID, CreateFn create);

  HRESULT QueryInterface(const IID& riid, void** ppv) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // No aggregation (CLASS_E_NOAGGREGATION); E_OUTOFMEMORY when the object cannot be made;
  // otherwise the object's QueryInterface result.
  HRESULT CreateInstance(IUnknown* outer, const IID& riid, void** ppv) override;
  // Counts as a live object while locked.
  HRESULT LockServer(BOOL lock) override;

  const CLSID& GetClassID() const { return m_clsid; }
  const char* GetProgID() const { return m_lpszProgID; }

  // Registers (TRUE) or unregisters (FALSE) the factory's class. TRUE on success.
  virtual BOOL UpdateRegistry(BOOL bRegister) = 0;

  // UpdateRegistry of every factory of the module, in order, stopping at the first failure.
  static BOOL UpdateRegistryAll(BOOL bRegister);
  // The factory of `clsid`, or null.
  static COleObjectFactory* Find(const CLSID& clsid);

 protected:
  ~COleObjectFactory() = default;

 private:
  CLSID m_clsid;
  const char* m_lpszProgID;
  CreateFn create_;
};

// The module's own type library (its TYPELIB resource), parsed once; null if it is malformed.
// Any thread.
std::shared_ptr<const platform::TypeLib> AfxGetModuleTypeLib();

// Registration helpers, each writing or removing one part of the module's registration. TRUE on
// success.
BOOL AfxOleRegisterTypeLib(const GUID& tlid);
BOOL AfxOleUnregisterTypeLib(const GUID& tlid, std::uint16_t wVerMajor, std::uint16_t wVerMinor,
                             LCID lcid = 0);
BOOL AfxOleRegisterControlClass(const CLSID& clsid, const char* pszProgID, std::uint32_t idTypeName,
                                std::uint32_t idBitmap, std::uint32_t dwMiscStatus,
                                const GUID& tlid, std::uint16_t wVerMajor, std::uint16_t wVerMinor);
BOOL AfxOleRegisterPropertyPageClass(const CLSID& clsid, std::uint32_t idTypeName);
BOOL AfxOleUnregisterClass(const CLSID& clsid, const char* pszProgID);

// The module's exports. Any thread; nothing throws out of them.
extern "C" {
// Registers the type library, then every class: S_OK; SELFREG_E_TYPELIB (nothing further done)
// or SELFREG_E_CLASS at the first step that fails. Earlier steps are not undone.
HRESULT DllRegisterServer();
// Unregisters the type library, then every class: S_OK; SELFREG_E_TYPELIB (the classes stay)
// or SELFREG_E_CLASS at the first step that fails.
HRESULT DllUnregisterServer();
// The class factory of `clsid`, as CQuenloApp::GetClassObject.
HRESULT DllGetClassObject(const CLSID& clsid, const IID& riid, void** ppv);
// S_OK when the module is not in use, S_FALSE otherwise.
HRESULT DllCanUnloadNow();
}
