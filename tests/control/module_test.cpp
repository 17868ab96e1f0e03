// The module as a host meets it: the real libquenlo.so loaded with dlopen, registered into a
// fresh store, and its control created by ProgID. Also the module object and its factories.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "control/QuenloApp.h"
#include "control/QuenloCtrl.h"
#include "platform/automation/automation.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/guid.h"
#include "platform/automation/typelib.h"
#include "platform/drawing/property_frame.h"
#include "platform/store/registry_tree.h"
#include "platform/testing/faults.h"
#include "quenlo/com_ptr.h"
#include "quenlo/quenlo.h"
#include "quenlo/verbs.h"
#include "support/registry_dump.h"
#include "support/registry_fixture.h"

namespace {

using platform::RegKey;
using quenlo::ComPtr;

const RegKey kRoot = RegKey::classes_root;

// The resolved absolute path, because the tests compare it with the path the module writes into
// the registry. realpath needs a buffer of PATH_MAX bytes.
std::string ModulePath() {
  char resolved[PATH_MAX];
  return ::realpath(QUENLO_BIN_DIR "/libquenlo.so", resolved) != nullptr ? resolved : "";
}

// The real module, loaded once for the process, as a host loads it.
struct Module {
  // If the load fails, the constructor returns early and the pointers keep their null defaults,
  // which SetUp checks. RTLD_NOW makes an unresolved function fail here and not in the middle of a
  // test. The handle is never closed, so the entry points stay valid until the process ends.
  Module() {
    handle = ::dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    reg = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, "DllRegisterServer"));
    unreg = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, "DllUnregisterServer"));
    get_class_object = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    can_unload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
  }
  void* handle = nullptr;
  DllRegisterServerFn reg = nullptr;
  DllRegisterServerFn unreg = nullptr;
  DllGetClassObjectFn get_class_object = nullptr;
  DllCanUnloadNowFn can_unload = nullptr;
};

// The local static loads the module at the first call, and later calls share the same one. A
// failed load is not tried again.
const Module& TheModule() {
  static const Module module;
  return module;
}

class RealModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(m_.handle, nullptr) << ::dlerror();
    ASSERT_TRUE(m_.reg && m_.unreg && m_.get_class_object && m_.can_unload);
  }
  void TearDown() override {
    platform::testing::set_type_lib_registration_failure(false);
    platform::testing::set_class_registration_failure(false);
  }

  static std::string ClassKey(const CLSID& clsid) {
    return "CLSID\\" + platform::guid_to_string(clsid);
  }
  static std::string LibKey() { return "TypeLib\\" + platform::guid_to_string(quenlo::kTypeLibId); }

  const Module& m_ = TheModule();
  // Gives each test its own store, so a test may expect an empty registry before it registers
  // anything.
  support::ScopedRegistry registry_;
};

TEST_F(RealModule, RegisterTwiceWritesTheSameRegistration) {
  ASSERT_EQ(m_.reg(), S_OK);
  const auto first = support::dump_registry(kRoot);
  // Without this check, two empty dumps would compare equal below and the test would pass with
  // nothing registered.
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(m_.reg(), S_OK);
  EXPECT_EQ(support::dump_registry(kRoot), first);

  const std::string path = ModulePath();
  const std::string ctrl = ClassKey(quenlo::kControlClsid);
  EXPECT_EQ(support::registry_string(kRoot, LibKey() + "\\1.0"), "Quenlo ActiveX Control module");
  EXPECT_EQ(support::registry_string(kRoot, LibKey() + "\\1.0\\FLAGS"), "2");
  // The language key is the hexadecimal 0x409 written without its prefix, the same language that
  // GetTypeLib is asked for at the end of this test.
  EXPECT_EQ(support::registry_string(kRoot, LibKey() + "\\1.0\\409\\linux"), path);
  EXPECT_EQ(support::registry_string(kRoot, ctrl), "Quenlo Control");
  EXPECT_EQ(support::registry_string(kRoot, ctrl + "\\InprocServer32"), path);
  EXPECT_EQ(support::registry_string(kRoot, ctrl + "\\InprocServer32", "ThreadingModel"),
            "Apartment");
  EXPECT_EQ(support::registry_string(kRoot, ctrl + "\\ProgID"), "QUENLO.QuenloCtrl.1");
  EXPECT_EQ(support::registry_string(kRoot, ctrl + "\\ToolboxBitmap32"), path + ", 1");
  // The value is stored as decimal text: 0x20191 becomes "131473".
  EXPECT_EQ(support::registry_string(kRoot, ctrl + "\\MiscStatus\\1"), std::to_string(0x20191));
  EXPECT_EQ(support::registry_string(kRoot, ctrl + "\\TypeLib"),
            platform::guid_to_string(quenlo::kTypeLibId));
  EXPECT_EQ(support::registry_string(kRoot, ctrl + "\\Version"), "1.0");
  EXPECT_TRUE(support::registry_has_key(kRoot, ctrl + "\\Control"));
  EXPECT_EQ(support::registry_string(kRoot, "QUENLO.QuenloCtrl.1\\CLSID"),
            platform::guid_to_string(quenlo::kControlClsid));

  const std::string page = ClassKey(quenlo::kPropPageClsid);
  EXPECT_EQ(support::registry_string(kRoot, page), "Quenlo Property Page");
  EXPECT_EQ(support::registry_string(kRoot, page + "\\InprocServer32"), path);
  // Checked in both directions: the page's class names no ProgID, and no ProgID key leads to the
  // class.
  EXPECT_FALSE(support::registry_has_key(kRoot, page + "\\ProgID"));
  EXPECT_FALSE(support::registry_has_key(kRoot, "QUENLO.QuenloPropPage.1"));

  // The class's type library, loaded back by GUID and version from the registered module.
  std::shared_ptr<const platform::TypeLib> lib;
  ASSERT_EQ(CQuenloCtrl::GetTypeLib(0x409, &lib), S_OK);
  EXPECT_EQ(lib->name, "QUENLOLib");
}

// A class of another owner is planted first. Comparing whole dumps then shows both that
// unregistering leaves nothing of the module behind and that it does not touch the foreign key.
TEST_F(RealModule, UnregisterRemovesWhatRegisterWrote) {
  ASSERT_EQ(platform::set_key_string(kRoot, "CLSID\\{99999999-0000-0000-0000-000000000000}", "",
                                     "Someone else's"),
            platform::RegStatus::ok);
  const auto before = support::dump_registry(kRoot);
  ASSERT_EQ(m_.reg(), S_OK);
  // Makes sure that registering changed the store; otherwise the comparison after unregistering
  // would prove nothing.
  ASSERT_NE(support::dump_registry(kRoot), before);
  ASSERT_EQ(m_.unreg(), S_OK);
  EXPECT_EQ(support::dump_registry(kRoot), before);
  EXPECT_EQ(m_.unreg(), S_OK) << "unregistering an unregistered module";
  std::shared_ptr<const platform::TypeLib> lib;
  EXPECT_EQ(CQuenloCtrl::GetTypeLib(0, &lib), TYPE_E_LIBNOTREGISTERED);
}

TEST_F(RealModule, FailingTypeLibraryRegistersNoClass) {
  platform::testing::set_type_lib_registration_failure(true);
  EXPECT_EQ(m_.reg(), make_hresult(0x80040200u));
  EXPECT_TRUE(support::dump_registry(kRoot).empty());
}

TEST_F(RealModule, FailingClassRegistrationIsReported) {
  platform::testing::set_class_registration_failure(true);
  EXPECT_EQ(m_.reg(), make_hresult(0x80040201u));
  EXPECT_TRUE(support::registry_has_key(kRoot, LibKey())) << "the type library came first";
  EXPECT_FALSE(support::registry_has_key(kRoot, ClassKey(quenlo::kControlClsid)));
}

TEST_F(RealModule, HostCreatesTheControlByProgIdInAFreshStore) {
  void* object = nullptr;
  // Tried before registering, to show that the later success comes from the registry entries and
  // not from the control code linked into this test.
  EXPECT_EQ(platform::create_instance(quenlo::kControlProgId, IID_IDispatch, &object),
            REGDB_E_CLASSNOTREG);
  ASSERT_EQ(m_.reg(), S_OK);

  ComPtr<IDispatch> ctrl;
  std::string error;
  ASSERT_EQ(
      platform::create_instance(quenlo::kControlProgId, IID_IDispatch, ctrl.put_void(), &error),
      S_OK)
      << error;
  EXPECT_EQ(m_.can_unload(), S_FALSE) << "a control of the module lives";

  // Calls the method the way a script host does, by looking up its number by name and then passing
  // it to Invoke.
  const char* name = "GetErrorDesc";
  DISPID id = 0;
  ASSERT_EQ(ctrl->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  VARIANT arg = platform::make_variant_i4(7);
  DISPPARAMS params{&arg, nullptr, 1, 0};
  VARIANT result;
  // The result must be a valid empty variant before Invoke fills it. It then holds a string, which
  // variant_clear frees.
  platform::variant_init(result);
  ASSERT_EQ(ctrl->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(platform::bstr_to_string(result.bstrVal), "Connection timed out");
  platform::variant_clear(result);

  ComPtr<IEventSource> events;
  EXPECT_EQ(ctrl->QueryInterface(IID_IEventSource, events.put_void()), S_OK);
  ComPtr<IUnknown> by_clsid;
  ASSERT_EQ(platform::create_instance(platform::guid_to_string(quenlo::kControlClsid), IID_IUnknown,
                                      by_clsid.put_void()),
            S_OK);

  // The property page is created by its CLSID; it has no ProgID in the registry.
  ComPtr<platform::PropertyPage> page;
  ASSERT_EQ(platform::create_instance(platform::guid_to_string(quenlo::kPropPageClsid),
                                      platform::kIidPropertyPage, page.put_void()),
            S_OK);
  EXPECT_EQ(page->caption(), "General");
  EXPECT_EQ(platform::create_instance(quenlo::kPropPageProgId, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG);

  // Both ctrl and events hold references to the same control, and by_clsid and page keep two more
  // objects alive. The module reports that it can unload once all four are released.
  ctrl.reset();
  events.reset();
  by_clsid.reset();
  page.reset();
  EXPECT_EQ(m_.can_unload(), S_OK);
}

TEST_F(RealModule, AHostRunsThePropertiesVerbOfAControlMadeByProgId) {
  ASSERT_EQ(m_.reg(), S_OK);
  ComPtr<IDispatch> ctrl;
  ASSERT_EQ(platform::create_instance(quenlo::kControlProgId, IID_IDispatch, ctrl.put_void()),
            S_OK);
  ComPtr<IOleVerbs> verbs;
  ASSERT_EQ(ctrl->QueryInterface(IID_IOleVerbs, verbs.put_void()), S_OK);
  OLEVERB verb{};
  // The 0 is a position in the list of verbs, not a verb number; the number comes back in lVerb
  // and is what DoVerb takes.
  ASSERT_EQ(verbs->GetVerb(0, &verb), S_OK);
  EXPECT_EQ(verb.lVerb, OLEIVERB_PROPERTIES);
  EXPECT_EQ(platform::bstr_to_string(verb.lpszVerbName), "&Properties...");
  // The name was allocated for the caller, who frees it.
  platform::free_bstr(verb.lpszVerbName);
  // The module's frame reaches the handler this host installed in the shared platform.
  std::string caption;
  std::string text;
  // The handler holds references to the two local strings, so it must be removed before they go
  // out of scope. It copies what it needs while the frame is open, and the checks follow later.
  platform::set_property_frame_handler([&](platform::PropertyFrame& frame) {
    caption = frame.page(0).caption();
    text = frame.page(0).dialog().items.at(0).text;
  });
  // EXPECT and not ASSERT: a failure must still reach the next line, which removes the handler.
  EXPECT_EQ(verbs->DoVerb(verb.lVerb), S_OK);
  platform::set_property_frame_handler({});
  EXPECT_EQ(caption, "General");
  EXPECT_EQ(text,
            "TODO: Place controls to manipulate properties of Quenlo Control on this dialog.");
}

TEST_F(RealModule, ClassObjectsAndTheirFactories) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(m_.get_class_object(quenlo::kControlClsid, IID_IClassFactory, factory.put_void()),
            S_OK);
  // Starts as a non-null junk value, so the null check below proves that a refused request clears
  // the pointer.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_.get_class_object(quenlo::kTypeLibId, IID_IClassFactory, &object),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(m_.get_class_object(quenlo::kControlClsid, IID_IDispatch, &object), E_NOINTERFACE);

  ComPtr<IUnknown> outer;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, outer.put_void()), S_OK);
  // An ordinary control stands in as the outer object; passing any non-null one is enough to ask
  // for aggregation, which the factory refuses.
  EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  // The control does not answer to its events interface, so creation fails. The can_unload check
  // further down would also catch a control left alive by this failure.
  EXPECT_EQ(factory->CreateInstance(nullptr, quenlo::kEventsIid, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  outer.reset();

  // The factory is still held at this point, yet the module may unload: a reference to a factory
  // does not keep it loaded. A host that wants that has to call LockServer.
  EXPECT_EQ(m_.can_unload(), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(m_.can_unload(), S_FALSE);
  // Each lock needs its unlock. The module is shared by the whole process, so a lock left over
  // would make later can_unload checks fail.
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(m_.can_unload(), S_OK);
}

// A module whose socket layer does not start.
class FailingSocketsApp : public CQuenloApp {
 protected:
  BOOL StartSockets() override { return FALSE; }
};

// Counts the socket layer's start and end.
class CountingApp : public CQuenloApp {
 public:
  int starts = 0;
  int stops = 0;

 protected:
  // The comma expression counts the call and then returns TRUE. Neither override calls its base
  // version, so the counts change without touching real sockets.
  BOOL StartSockets() override { return ++starts, TRUE; }
  void StopSockets() override { ++stops; }
};

// InitInstance reports the failure, and the object then refuses even a CLSID it knows and clears
// the output pointer. ExitInstance may still be called after a failed start and returns 0.
TEST(ModuleObject, FailedStartLeavesNoClassToCreate) {
  FailingSocketsApp app;
  EXPECT_FALSE(app.InitInstance());
  EXPECT_FALSE(app.IsRunning());
  void* factory = reinterpret_cast<void*>(1);
  EXPECT_EQ(app.GetClassObject(quenlo::kControlClsid, IID_IClassFactory, &factory),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(app.ExitInstance(), 0);
}

TEST(ModuleObject, StartAndEndTakeAndReleaseTheSocketLayer) {
  CountingApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_TRUE(app.IsRunning());
  void* factory = nullptr;
  EXPECT_EQ(app.GetClassObject(quenlo::kPropPageClsid, IID_IUnknown, &factory), S_OK);
  EXPECT_NE(factory, nullptr);
  EXPECT_EQ(app.ExitInstance(), 0);
  EXPECT_FALSE(app.IsRunning());
  // Exactly one start and one stop: asking for a class object in between does not start the
  // sockets again.
  EXPECT_EQ(app.starts, 1);
  EXPECT_EQ(app.stops, 1);
  // Running is a state of each object, so ending this one leaves theApp as it was.
  EXPECT_TRUE(theApp.IsRunning()) << "the module's own object started at load";
}

}  // namespace
