#include "control/QuenloApp.h"

#include <new>

#include "control/ObjectLock.h"
#include "control/QuenloCtrl.h"
#include "control/QuenloPropPage.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/typelib.h"
#include "quenlo/quenlo.h"
#include "resources/Resources.h"

namespace {

std::atomic<long> g_object_count{0};

// The control's factory: registers it as a control with its type library.
class CQuenloCtrlFactory final : public COleObjectFactory {
 public:
  CQuenloCtrlFactory()
      : COleObjectFactory(quenlo::kControlClsid, quenlo::kControlProgId, [] {
          return static_cast<IUnknown*>(static_cast<IDispatch*>(new CQuenloCtrl));
        }) {}

  BOOL UpdateRegistry(BOOL bRegister) override {
    if (bRegister) {
      return AfxOleRegisterControlClass(GetClassID(), GetProgID(), IDS_QUENLO, IDB_QUENLO,
                                        CQuenloCtrl::GetMiscStatus(), quenlo::kTypeLibId,
                                        quenlo::kTypeLibMajor, quenlo::kTypeLibMinor);
    }
    return AfxOleUnregisterClass(GetClassID(), GetProgID());
  }
};

// The property page's factory: registered as a page, with no ProgID of its own in the registry.
class CQuenloPropPageFactory final : public COleObjectFactory {
 public:
  CQuenloPropPageFactory()
      : COleObjectFactory(quenlo::kPropPageClsid, quenlo::kPropPageProgId, [] {
          return static_cast<IUnknown*>(static_cast<platform::PropertyPage*>(new CQuenloPropPage));
        }) {}

  BOOL UpdateRegistry(BOOL bRegister) override {
    if (bRegister) return AfxOleRegisterPropertyPageClass(GetClassID(), IDS_QUENLO_PPG);
    return AfxOleUnregisterClass(GetClassID(), nullptr);
  }
};

CQuenloCtrlFactory g_ctrlFactory;
CQuenloPropPageFactory g_propPageFactory;
COleObjectFactory* const g_factories[] = {&g_ctrlFactory, &g_propPageFactory};

}  // namespace

CQuenloApp theApp;

namespace {

// Runs the module's start at load and its end at unload, after and before theApp's own life.
struct ModuleLifetime {
  ModuleLifetime() { theApp.InitInstance(); }
  ~ModuleLifetime() { theApp.ExitInstance(); }
} g_moduleLifetime;

}  // namespace

// ---- object count ----

void AfxOleLockApp() { g_object_count.fetch_add(1); }
void AfxOleUnlockApp() { g_object_count.fetch_sub(1); }
long AfxOleObjectCount() { return g_object_count.load(); }

// ---- CQuenloApp ----

BOOL CQuenloApp::InitInstance() {
  // The framework's start: everything the module offers comes from its resources.
  if (!platform::is_resource_directory(resources::directory()) ||
      AfxGetModuleTypeLib() == nullptr) {
    return FALSE;
  }
  if (!StartSockets()) return FALSE;
  sockets_started_ = true;
  running_.store(true);
  return TRUE;
}

int CQuenloApp::ExitInstance() {
  running_.store(false);
  if (sockets_started_) StopSockets();
  sockets_started_ = false;
  return 0;
}

BOOL CQuenloApp::StartSockets() { return TRUE; }

void CQuenloApp::StopSockets() {}

HRESULT CQuenloApp::GetClassObject(const CLSID& clsid, const IID& riid, void** ppv) const {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsRunning()) return CLASS_E_CLASSNOTAVAILABLE;
  COleObjectFactory* factory = COleObjectFactory::Find(clsid);
  if (factory == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  return factory->QueryInterface(riid, ppv);
}

HRESULT CQuenloApp::CanUnloadNow() const { return AfxOleObjectCount() == 0 ? S_OK : S_FALSE; }

// ---- COleObjectFactory ----

COleObjectFactory::COleObjectFactory(const CLSID& clsid, const char* lpszProgID, CreateFn create)
    : m_clsid(clsid), m_lpszProgID(lpszProgID), create_(create) {}

HRESULT COleObjectFactory::QueryInterface(const IID& riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

std::uint32_t COleObjectFactory::AddRef() { return 2; }
std::uint32_t COleObjectFactory::Release() { return 1; }

HRESULT COleObjectFactory::CreateInstance(IUnknown* outer, const IID& riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  IUnknown* object = nullptr;
  try {
    object = create_();
  } catch (...) {
    object = nullptr;
  }
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

HRESULT COleObjectFactory::LockServer(BOOL lock) {
  if (lock) {
    AfxOleLockApp();
  } else {
    AfxOleUnlockApp();
  }
  return S_OK;
}

BOOL COleObjectFactory::UpdateRegistryAll(BOOL bRegister) {
  for (COleObjectFactory* factory : g_factories) {
    if (!factory->UpdateRegistry(bRegister)) return FALSE;
  }
  return TRUE;
}

COleObjectFactory* COleObjectFactory::Find(const CLSID& clsid) {
  for (COleObjectFactory* factory : g_factories) {
    if (factory->GetClassID() == clsid) return factory;
  }
  return nullptr;
}

// ---- registration ----

std::shared_ptr<const platform::TypeLib> AfxGetModuleTypeLib() {
  static const std::shared_ptr<const platform::TypeLib> lib = [] {
    std::string error;
    return platform::parse_type_lib(
        platform::as_text(resources::find(platform::kResTypeLib, IDR_TYPELIB)), &error);
  }();
  return lib;
}

BOOL AfxOleRegisterTypeLib(const GUID& tlid) {
  const std::shared_ptr<const platform::TypeLib> lib = AfxGetModuleTypeLib();
  if (lib == nullptr || !(lib->guid == tlid)) return FALSE;
  return SUCCEEDED(platform::register_type_lib(*lib, resources::module_path())) ? TRUE : FALSE;
}

BOOL AfxOleUnregisterTypeLib(const GUID& tlid, std::uint16_t wVerMajor, std::uint16_t wVerMinor,
                             LCID lcid) {
  return SUCCEEDED(platform::unregister_type_lib(tlid, wVerMajor, wVerMinor, lcid)) ? TRUE : FALSE;
}

BOOL AfxOleRegisterControlClass(const CLSID& clsid, const char* pszProgID, std::uint32_t idTypeName,
                                std::uint32_t idBitmap, std::uint32_t dwMiscStatus,
                                const GUID& tlid, std::uint16_t wVerMajor,
                                std::uint16_t wVerMinor) {
  platform::ControlClassInfo info;
  info.clsid = clsid;
  info.prog_id = pszProgID;
  info.type_name = resources::load_string(idTypeName);
  info.module_path = resources::module_path();
  info.toolbox_bitmap = idBitmap;
  info.misc_status = dwMiscStatus;
  info.type_lib = tlid;
  info.type_lib_major = wVerMajor;
  info.type_lib_minor = wVerMinor;
  return platform::register_control_class(info) ? TRUE : FALSE;
}

BOOL AfxOleRegisterPropertyPageClass(const CLSID& clsid, std::uint32_t idTypeName) {
  return platform::register_property_page_class(clsid, resources::load_string(idTypeName),
                                                resources::module_path())
             ? TRUE
             : FALSE;
}

BOOL AfxOleUnregisterClass(const CLSID& clsid, const char* pszProgID) {
  return platform::unregister_class(clsid, pszProgID != nullptr ? pszProgID : "") ? TRUE : FALSE;
}

// ---- exports ----

namespace {

// Registers (or with `install` false, unregisters) the type library and the classes. Nothing
// escapes to the caller: an exception becomes the HRESULT it stands for.
HRESULT UpdateRegistration(bool install) noexcept {
  try {
    const BOOL lib = install ? AfxOleRegisterTypeLib(quenlo::kTypeLibId)
                             : AfxOleUnregisterTypeLib(quenlo::kTypeLibId, quenlo::kTypeLibMajor,
                                                       quenlo::kTypeLibMinor, 0);
    if (lib == FALSE) return SELFREG_E_TYPELIB;
    if (!COleObjectFactory::UpdateRegistryAll(install ? TRUE : FALSE)) return SELFREG_E_CLASS;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

extern "C" HRESULT DllRegisterServer() { return UpdateRegistration(true); }

extern "C" HRESULT DllUnregisterServer() { return UpdateRegistration(false); }

extern "C" HRESULT DllGetClassObject(const CLSID& clsid, const IID& riid, void** ppv) {
  return theApp.GetClassObject(clsid, riid, ppv);
}

extern "C" HRESULT DllCanUnloadNow() { return theApp.CanUnloadNow(); }
