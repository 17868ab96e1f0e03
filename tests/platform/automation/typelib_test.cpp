#include "platform/automation/typelib.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/automation/guid.h"
#include "platform/module/module_resources.h"
#include "platform/store/registry_tree.h"
#include "platform/testing/faults.h"
#include "support/registry_dump.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using platform::RegKey;

const char kSmallLib[] = R"(# a comment line
library DemoLib 11111111-2222-3333-4444-555555555555 2.1
  lcid 0x407
  flags control hidden
  helpstring "Demo \"library\""
  helpfile "demo.hlp"

dispinterface _DDemo 11111111-2222-3333-4444-000000000001
  flags hidden
  helpstring "Demo dispatch"
  property 1 Enabled : BOOL
  method 2 Fetch(BSTR sUrl, long nCount) : BSTR   # trailing comment
  method 4 Reset() : void

dispinterface _DDemoEvents 11111111-2222-3333-4444-000000000002
  method 1 Done(BOOL bOk) : void

coclass Demo 11111111-2222-3333-4444-000000000003
  flags creatable control
  interface default _DDemo
  interface default source _DDemoEvents
)";

// The real module carries the type library in its resource section.
std::string ModulePath() { return QUENLO_BIN_DIR "/libquenlo.so"; }

TEST(TypeLibParse, ReadsAttributesMembersAndCoclass) {
  std::string error;
  auto lib = platform::parse_type_lib(kSmallLib, &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_EQ(lib->name, "DemoLib");
  EXPECT_EQ(platform::guid_to_string(lib->guid), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(lib->major, 2);
  EXPECT_EQ(lib->minor, 1);
  EXPECT_EQ(lib->lcid, 0x407u);
  EXPECT_EQ(lib->flags, platform::kLibFlagControl | platform::kLibFlagHidden);
  EXPECT_EQ(lib->help_string, "Demo \"library\"");
  EXPECT_EQ(lib->help_file, "demo.hlp");
  ASSERT_EQ(lib->interfaces.size(), 2u);

  const platform::InterfaceDesc* demo = lib->find_interface("_ddemo");
  ASSERT_NE(demo, nullptr);
  EXPECT_TRUE(demo->hidden);
  EXPECT_EQ(demo->help_string, "Demo dispatch");
  const platform::MemberDesc* fetch = demo->find_member("FETCH");
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(fetch, demo->find_member(2));
  EXPECT_EQ(fetch->kind, platform::MemberKind::method);
  EXPECT_EQ(fetch->type, VT_BSTR);
  ASSERT_EQ(fetch->params.size(), 2u);
  EXPECT_EQ(fetch->params[0].name, "sUrl");
  EXPECT_EQ(fetch->params[0].type, VT_BSTR);
  EXPECT_EQ(fetch->params[1].type, VT_I4);
  EXPECT_EQ(fetch->find_param("ncount"), 1);
  EXPECT_EQ(fetch->find_param("nothing"), -1);
  const platform::MemberDesc* enabled = demo->find_member("enabled");
  ASSERT_NE(enabled, nullptr);
  EXPECT_EQ(enabled->kind, platform::MemberKind::property);
  EXPECT_EQ(enabled->type, VT_BOOL);
  EXPECT_EQ(demo->find_member(3), nullptr);
  EXPECT_EQ(demo->find_member("Fetc"), nullptr);
  EXPECT_TRUE(demo->find_member("Reset")->params.empty());

  ASSERT_EQ(lib->coclasses.size(), 1u);
  const platform::CoclassDesc& coclass = lib->coclasses[0];
  EXPECT_TRUE(coclass.creatable);
  EXPECT_TRUE(coclass.control);
  EXPECT_EQ(coclass.default_interface, "_DDemo");
  EXPECT_EQ(coclass.default_source, "_DDemoEvents");
  EXPECT_EQ(lib->find_coclass(coclass.clsid), &coclass);
}

TEST(TypeLibParse, RejectsMalformedTextNamingTheLine) {
  const std::string head = "library L 11111111-2222-3333-4444-555555555555 1.0\n";
  const std::string iface = "dispinterface I 11111111-2222-3333-4444-000000000001\n";
  const struct {
    const char* what;
    std::string text;
    const char* line;
  } cases[] = {
      {"no library line", iface, "line 1"},
      {"bad GUID", "library L 1111-2222 1.0\n", "line 1"},
      {"bad version", "library L 11111111-2222-3333-4444-555555555555 1\n", "line 1"},
      {"unknown keyword", head + "colour red\n", "line 2"},
      {"unknown type", head + iface + "method 1 F(float x) : void\n", "line 3"},
      {"void parameter", head + iface + "method 1 F(void x) : void\n", "line 3"},
      {"DISPID twice", head + iface + "method 1 F() : void\nmethod 1 G() : void\n", "line 4"},
      {"name twice in other case", head + iface + "method 1 F() : void\nmethod 2 f() : void\n",
       "line 4"},
      {"parameter twice", head + iface + "method 1 F(long a, BSTR A) : void\n", "line 3"},
      {"unclosed parameter list", head + iface + "method 1 F(long a : void\n", "line 3"},
      {"member outside an interface", head + "method 1 F() : void\n", "line 2"},
      {"unterminated string", head + "helpstring \"open\n", "line 2"},
      {"unknown flag", head + "flags shiny\n", "line 2"},
      {"unknown interface in coclass",
       head + "coclass C 11111111-2222-3333-4444-000000000003\ninterface default Nope\n", "line 3"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(platform::parse_type_lib(c.text, &error), nullptr) << c.what;
    EXPECT_NE(error.find(c.line), std::string::npos) << c.what << ": " << error;
  }
}

TEST(ModuleResources, ReadsTheModuleFileAndRefusesOtherFiles) {
  std::vector<std::uint8_t> directory;
  ASSERT_TRUE(platform::read_module_resources(ModulePath(), &directory));
  EXPECT_FALSE(platform::find_resource(directory, platform::kResTypeLib, 1).empty());
  EXPECT_TRUE(platform::find_resource(directory, platform::kResTypeLib, 2).empty());
  EXPECT_TRUE(platform::find_resource(directory, "BITMAPX", 1).empty());

  support::TempDir dir;
  ASSERT_TRUE(support::write_file(dir.file("text.so"), "not an ELF file at all"));
  EXPECT_FALSE(platform::read_module_resources(dir.file("text.so"), &directory));
  EXPECT_TRUE(directory.empty());
  // An ELF file without the resource section.
  EXPECT_FALSE(
      platform::read_module_resources(QUENLO_BIN_DIR "/libquenlo_platform.so", &directory));
  // The module cut short: its section table is gone.
  const std::string whole = support::read_file(ModulePath());
  ASSERT_TRUE(support::write_file(dir.file("cut.so"), whole.substr(0, whole.size() / 2)));
  EXPECT_FALSE(platform::read_module_resources(dir.file("cut.so"), &directory));
  EXPECT_FALSE(platform::read_module_resources(dir.file("missing.so"), &directory));
}

TEST(ModuleResources, FindRefusesEntriesOutsideTheDirectory) {
  // "QRSC", format 1, one entry BITMAP 7 at offset 36, size 4, then 4 data bytes.
  std::vector<std::uint8_t> dir = {'Q', 'R', 'S', 'C', 1, 0, 0, 0, 1,   0,   0,   0,  'B', 'I',
                                   'T', 'M', 'A', 'P', 0, 0, 0, 0, 0,   0,   7,   0,  0,   0,
                                   36,  0,   0,   0,   4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  ASSERT_TRUE(platform::is_resource_directory(dir));
  EXPECT_EQ(platform::as_text(platform::find_resource(dir, platform::kResBitmap, 7)), "abcd");
  dir[32] = 5;  // size 5: one byte past the end
  EXPECT_FALSE(platform::is_resource_directory(dir));
  EXPECT_TRUE(platform::find_resource(dir, platform::kResBitmap, 7).empty());
  dir[32] = 4;
  dir[8] = 3;  // three entries announced, one present
  EXPECT_FALSE(platform::is_resource_directory(dir));
  EXPECT_TRUE(platform::find_resource(dir, platform::kResBitmap, 7).empty());
}

class TypeLibRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::load_type_lib_from_module(ModulePath(), &lib_), S_OK);
    lib_id_ = platform::guid_to_string(lib_->guid);
  }
  void TearDown() override { platform::testing::set_type_lib_registration_failure(false); }

  std::string VersionKey() const { return "TypeLib\\" + lib_id_ + "\\1.0"; }

  support::ScopedRegistry registry_;
  std::shared_ptr<const platform::TypeLib> lib_;
  std::string lib_id_;
};

TEST_F(TypeLibRegistry, RegistersLoadsByGuidAndVersionAndUnregisters) {
  const RegKey root = RegKey::classes_root;
  // Something else registered beside it stays untouched.
  ASSERT_EQ(platform::set_key_string(root, "Interface\\{00000000-0000-0000-0000-00000000000A}", "",
                                     "Other"),
            platform::RegStatus::ok);
  const auto before = support::dump_registry(root);

  ASSERT_EQ(platform::register_type_lib(*lib_, ModulePath()), S_OK);
  EXPECT_EQ(support::registry_string(root, VersionKey()), "Quenlo ActiveX Control module");
  EXPECT_EQ(support::registry_string(root, VersionKey() + "\\FLAGS"), "2");
  EXPECT_EQ(support::registry_string(root, VersionKey() + "\\409\\linux"), ModulePath());
  EXPECT_EQ(support::registry_string(root, VersionKey() + "\\HELPDIR"), QUENLO_BIN_DIR);
  for (const platform::InterfaceDesc& iface : lib_->interfaces) {
    const std::string key = "Interface\\" + platform::guid_to_string(iface.iid);
    EXPECT_EQ(support::registry_string(root, key), iface.name);
    EXPECT_EQ(support::registry_string(root, key + "\\TypeLib"), lib_id_);
    EXPECT_EQ(support::registry_string(root, key + "\\TypeLib", "Version"), "1.0");
  }
  // Registering again changes nothing.
  const auto registered = support::dump_registry(root);
  ASSERT_EQ(platform::register_type_lib(*lib_, ModulePath()), S_OK);
  EXPECT_EQ(support::dump_registry(root), registered);

  // Found for its own locale, its primary language, a neutral request and another locale.
  for (LCID lcid : {0x409u, 0x9u, 0x0u, 0x807u}) {
    std::shared_ptr<const platform::TypeLib> loaded;
    ASSERT_EQ(platform::load_reg_type_lib(lib_->guid, 1, 0, lcid, &loaded), S_OK) << lcid;
    EXPECT_EQ(loaded->name, "QUENLOLib");
    EXPECT_EQ(loaded->interfaces.size(), lib_->interfaces.size());
  }
  std::shared_ptr<const platform::TypeLib> loaded;
  EXPECT_EQ(platform::load_reg_type_lib(lib_->guid, 2, 2, 0x409, &loaded), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(loaded, nullptr);

  ASSERT_EQ(platform::unregister_type_lib(lib_->guid, 1, 0, 0), S_OK);
  EXPECT_EQ(support::dump_registry(root), before);
  EXPECT_EQ(platform::load_reg_type_lib(lib_->guid, 1, 0, 0x409, &loaded), TYPE_E_LIBNOTREGISTERED);
  // Unregistering what is not registered is not an error.
  EXPECT_EQ(platform::unregister_type_lib(lib_->guid, 1, 0, 0), S_OK);
}

TEST_F(TypeLibRegistry, LoadChecksTheRegisteredModule) {
  const RegKey root = RegKey::classes_root;
  support::TempDir dir;
  const std::string path_key = VersionKey() + "\\409\\linux";
  ASSERT_EQ(platform::register_type_lib(*lib_, ModulePath()), S_OK);
  std::shared_ptr<const platform::TypeLib> loaded;

  // A file that is not a module.
  ASSERT_TRUE(support::write_file(dir.file("fake.so"), "nothing here"));
  ASSERT_EQ(platform::set_key_string(root, path_key, "", dir.file("fake.so")),
            platform::RegStatus::ok);
  EXPECT_EQ(platform::load_reg_type_lib(lib_->guid, 1, 0, 0x409, &loaded), TYPE_E_CANTLOADLIBRARY);

  // A relative path is never looked up in the working directory.
  ASSERT_EQ(platform::set_key_string(root, path_key, "", "libquenlo.so"), platform::RegStatus::ok);
  EXPECT_EQ(platform::load_reg_type_lib(lib_->guid, 1, 0, 0x409, &loaded), TYPE_E_CANTLOADLIBRARY);

  // Registered under a version the module does not carry.
  platform::TypeLib other = *lib_;
  other.major = 3;
  ASSERT_EQ(platform::register_type_lib(other, ModulePath()), S_OK);
  EXPECT_EQ(platform::load_reg_type_lib(lib_->guid, 3, 0, 0x409, &loaded), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(loaded, nullptr);
}

TEST_F(TypeLibRegistry, FailingRegistrationWritesNothing) {
  const auto before = support::dump_registry(RegKey::classes_root);
  platform::testing::set_type_lib_registration_failure(true);
  EXPECT_EQ(platform::register_type_lib(*lib_, ModulePath()), TYPE_E_REGISTRYACCESS);
  EXPECT_EQ(support::dump_registry(RegKey::classes_root), before);
  platform::testing::set_type_lib_registration_failure(false);
  EXPECT_EQ(platform::register_type_lib(*lib_, "relative/libquenlo.so"), E_INVALIDARG);
  EXPECT_EQ(support::dump_registry(RegKey::classes_root), before);
}

TEST(Guid, TextRoundTripAndMalformedText) {
  const GUID g = {0x4c31224a, 0xd87b, 0x42e7, {0xaa, 0xc7, 0xc8, 0xa4, 0xc3, 0x87, 0xb5, 0x99}};
  EXPECT_EQ(platform::guid_to_string(g), "{4C31224A-D87B-42E7-AAC7-C8A4C387B599}");
  GUID back{};
  ASSERT_TRUE(platform::parse_guid("{4c31224a-d87b-42e7-aac7-c8a4c387b599}", &back));
  EXPECT_TRUE(back == g);
  ASSERT_TRUE(platform::parse_guid("4C31224A-D87B-42E7-AAC7-C8A4C387B599", &back));
  EXPECT_TRUE(back == g);
  for (const char* bad :
       {"", "{4C31224A-D87B-42E7-AAC7-C8A4C387B599", "4C31224A-D87B-42E7-AAC7",
        "{4C31224A-D87B-42E7-AAC7-C8A4C387B59G}", "{4C31224AD-87B-42E7-AAC7-C8A4C387B599}"}) {
    EXPECT_FALSE(platform::parse_guid(bad, &back)) << bad;
  }
}

}  // namespace
