// Which module the command drives: always the one of its own build, beside it, whatever the
// per-user registration names and whether the store can be written at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/automation/class_registry.h"
#include "platform/store/registry.h"
#include "quenlo/quenlo.h"
#include "quenlo_command.h"
#include "support/http_server.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace {

const std::string kForeignModule = std::string(QUENLO_BIN_DIR) + "/libtest_foreign_module.so";
const std::string kOwnModule = std::string(QUENLO_BIN_DIR) + "/libquenlo.so";

// Registers the control's ProgID and class for `module` in the test's store.
void register_control_for(const std::string& module) {
  platform::ControlClassInfo info;
  info.clsid = quenlo::kControlClsid;
  info.prog_id = quenlo::kControlProgId;
  info.type_name = "Quenlo Control";
  info.module_path = module;
  info.type_lib = quenlo::kTypeLibId;
  ASSERT_TRUE(platform::register_control_class(info));
  ASSERT_EQ(platform::flush_registry(), platform::RegStatus::ok);
}

std::string registered_module(support::ScopedRegistry& registry) {
  registry.reopen();  // read what the children left
  std::string path;
  EXPECT_EQ(platform::registered_module(quenlo::kControlClsid, &path), S_OK);
  return path;
}

TEST(ModuleChoice, AnotherBuildsRegistrationIsNeitherLoadedNorTouched) {
  support::ScopedRegistry registry;
  register_control_for(kForeignModule);
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = support::pattern_bytes(20000);
  server.route("/file.bin", support::Reply::ok(data));
  support::TempDir out;

  const support::CommandResult error =
      support::run_quenlo({"error", "3"}, {registry.environment_entry()});
  EXPECT_EQ(error.status, 0) << error.err;
  EXPECT_EQ(error.out, "Force Quit\n");
  const support::CommandResult get = support::run_quenlo(
      {"get", server.url("/file.bin"), out.file("f")}, {registry.environment_entry()});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_TRUE(support::read_file(out.file("f")) == data);
  EXPECT_EQ(registered_module(registry), kForeignModule);
}

TEST(ModuleChoice, ARegistrationWhoseModuleHasGoneIsRepaired) {
  support::ScopedRegistry registry;
  register_control_for(std::string(QUENLO_BIN_DIR) + "/no-such-dir/libquenlo.so");
  const support::CommandResult r =
      support::run_quenlo({"error", "7"}, {registry.environment_entry()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Connection timed out\n");
  EXPECT_TRUE(std::filesystem::equivalent(registered_module(registry), kOwnModule));
}

// A store the command cannot write: the control comes from its module all the same.
TEST(ModuleChoice, AStoreThatCannotBeWrittenIsNoReasonToFail) {
  struct Case {
    const char* what;
    bool corrupt;  // random bytes in place of the database; else a store the user cannot write
  };
  for (const Case c : {Case{"corrupt", true}, Case{"read-only", false}}) {
    SCOPED_TRACE(c.what);
    support::TempDir data;
    const std::string dir = data.file("quenlo");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::vector<std::string> prefix;
    if (c.corrupt) {
      ASSERT_TRUE(support::write_file(dir + "/registry.db", support::pattern_bytes(8192, 3)));
    } else {
      // A store the command made, then given to root alone; the command runs as nobody.
      ASSERT_EQ(support::run_quenlo({"register"}, {"XDG_DATA_HOME=" + data.path()}).status, 0);
      ASSERT_EQ(::chmod(data.path().c_str(), 0755), 0);
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        ::chmod(entry.path().c_str(), 0644);
      }
      if (::geteuid() != 0) {
        ADD_FAILURE() << "needs root to run the command as another user";
        continue;
      }
      REQUIRE_TOOL("setpriv");
      prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    support::QuenloProcess p;
    p.set_prefix(prefix);
    ASSERT_TRUE(p.start({"error", "3"}, {"XDG_DATA_HOME=" + data.path()}));
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out(), "Force Quit\n");
  }
}

}  // namespace
