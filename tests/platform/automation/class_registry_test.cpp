#include "platform/automation/class_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/automation/guid.h"
#include "platform/store/registry_tree.h"
#include "platform/testing/faults.h"
#include "support/registry_dump.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using platform::RegKey;

constexpr CLSID kClsid = {
    0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
constexpr CLSID kPageClsid = {0x76543210, 0x89ab, 0xcdef, {0, 1, 2, 3, 4, 5, 6, 7}};
constexpr GUID kLib = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

const RegKey kRoot = RegKey::classes_root;

platform::ControlClassInfo DemoControl(const std::string& module) {
  platform::ControlClassInfo info;
  info.clsid = kClsid;
  info.prog_id = "DEMO.DemoCtrl.1";
  info.type_name = "Demo Control";
  info.module_path = module;
  info.toolbox_bitmap = 1;
  info.misc_status = 0x20191;
  info.type_lib = kLib;
  info.type_lib_major = 1;
  info.type_lib_minor = 0;
  return info;
}

class ClassRegistry : public ::testing::Test {
 protected:
  void TearDown() override { platform::testing::set_class_registration_failure(false); }

  std::string Key() const { return "CLSID\\" + platform::guid_to_string(kClsid); }

  support::ScopedRegistry registry_;
};

TEST_F(ClassRegistry, ControlClassRegistrationAndItsRemoval) {
  ASSERT_EQ(platform::set_key_string(kRoot, "CLSID\\{99999999-0000-0000-0000-000000000000}", "",
                                     "Unrelated"),
            platform::RegStatus::ok);
  const auto before = support::dump_registry(kRoot);

  ASSERT_TRUE(platform::register_control_class(DemoControl("/opt/demo/libdemo.so")));
  const std::string key = Key();
  const std::vector<std::string> expected_lines = {
      key + "|=Demo Control",
      key + "\\InprocServer32|=/opt/demo/libdemo.so",
      key + "\\InprocServer32|ThreadingModel=Apartment",
      key + "\\ProgID|=DEMO.DemoCtrl.1",
      key + "\\ToolboxBitmap32|=/opt/demo/libdemo.so, 1",
      key + "\\MiscStatus|=0",
      key + "\\MiscStatus\\1|=131473",
      key + "\\TypeLib|={11111111-2222-3333-4444-555555555555}",
      key + "\\Version|=1.0",
      key + "\\Control",
      "DEMO.DemoCtrl.1|=Demo Control",
      "DEMO.DemoCtrl.1\\CLSID|=" + platform::guid_to_string(kClsid),
  };
  const auto lines = support::dump_registry(kRoot);
  for (const std::string& line : expected_lines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  CLSID found{};
  ASSERT_EQ(platform::clsid_from_prog_id("DEMO.DemoCtrl.1", &found), S_OK);
  EXPECT_TRUE(found == kClsid);
  std::string module;
  ASSERT_EQ(platform::registered_module(kClsid, &module), S_OK);
  EXPECT_EQ(module, "/opt/demo/libdemo.so");

  ASSERT_TRUE(platform::unregister_class(kClsid, "DEMO.DemoCtrl.1"));
  EXPECT_EQ(support::dump_registry(kRoot), before);
  EXPECT_TRUE(platform::unregister_class(kClsid, "DEMO.DemoCtrl.1")) << "nothing left to remove";
  EXPECT_EQ(platform::clsid_from_prog_id("DEMO.DemoCtrl.1", &found), REGDB_E_CLASSNOTREG);
}

TEST_F(ClassRegistry, PropertyPageClassHasNoProgId) {
  ASSERT_TRUE(
      platform::register_property_page_class(kPageClsid, "Demo Page", "/opt/demo/libdemo.so"));
  const std::string key = "CLSID\\" + platform::guid_to_string(kPageClsid);
  EXPECT_EQ(support::dump_registry(kRoot),
            (std::vector<std::string>{"CLSID", key, key + "\\InprocServer32",
                                      key + "\\InprocServer32|=/opt/demo/libdemo.so",
                                      key + "|=Demo Page"}));
  ASSERT_TRUE(platform::unregister_class(kPageClsid, ""));
  EXPECT_FALSE(support::registry_has_key(kRoot, key));
}

TEST_F(ClassRegistry, RefusesBadInputAndHonoursTheFailureHook) {
  EXPECT_FALSE(platform::register_control_class(DemoControl("libdemo.so"))) << "relative path";
  auto bad_prog_id = DemoControl("/opt/demo/libdemo.so");
  bad_prog_id.prog_id = "CLSID\\{01234567-89AB-CDEF-0123-456789ABCDEF}";
  EXPECT_FALSE(platform::register_control_class(bad_prog_id)) << "a ProgID is one key level";
  CLSID found{};
  EXPECT_EQ(platform::clsid_from_prog_id("CLSID\\x", &found), E_INVALIDARG);
  EXPECT_EQ(platform::clsid_from_prog_id("", &found), E_INVALIDARG);
  EXPECT_FALSE(platform::unregister_class(kClsid, "a\\b"));

  platform::testing::set_class_registration_failure(true);
  EXPECT_FALSE(platform::register_control_class(DemoControl("/opt/demo/libdemo.so")));
  EXPECT_FALSE(platform::register_property_page_class(kPageClsid, "Demo Page", "/opt/demo/x.so"));
  EXPECT_TRUE(support::dump_registry(kRoot).empty());
}

TEST_F(ClassRegistry, CreateInstanceReportsWhyAModuleCannotServe) {
  support::TempDir dir;
  ASSERT_TRUE(support::write_file(dir.file("text.so"), "not a library"));
  void* object = reinterpret_cast<void*>(1);
  std::string error;

  EXPECT_EQ(platform::create_instance("DEMO.DemoCtrl.1", IID_IUnknown, &object, &error),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(
      platform::create_instance("{01234567-89AB-CDEF-0123-456789ABCDEF}", IID_IUnknown, &object),
      REGDB_E_CLASSNOTREG);
  EXPECT_EQ(platform::create_instance("{not-a-guid}", IID_IUnknown, &object), E_INVALIDARG);
  EXPECT_EQ(platform::create_instance("bad\\progid", IID_IUnknown, &object), E_INVALIDARG);

  const struct {
    std::string module;
    HRESULT expected;
  } cases[] = {
      {dir.file("missing.so"), CO_E_DLLNOTFOUND},
      {dir.file("text.so"), CO_E_ERRORINDLL},
      {QUENLO_BIN_DIR "/libquenlo_platform.so", CO_E_ERRORINDLL},  // no DllGetClassObject
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::register_control_class(DemoControl(c.module)));
    error.clear();
    EXPECT_EQ(platform::create_instance("DEMO.DemoCtrl.1", IID_IUnknown, &object, &error),
              c.expected)
        << c.module;
    EXPECT_EQ(object, nullptr);
    EXPECT_FALSE(error.empty()) << c.module;
  }
  // A relative module path in the registry is never searched for.
  ASSERT_EQ(platform::set_key_string(kRoot, Key() + "\\InprocServer32", "", "libquenlo.so"),
            platform::RegStatus::ok);
  EXPECT_EQ(platform::create_instance("DEMO.DemoCtrl.1", IID_IUnknown, &object), CO_E_DLLNOTFOUND);
}

}  // namespace
