// The public host interface: creating the control by ProgID and pumping the host's messages.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "quenlo/com_ptr.h"
#include "quenlo/host.h"
#include "quenlo/quenlo.h"
#include "support/registry_fixture.h"

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(HostApi, PumpStopsAtAQuitAndThePollDescriptorSaysWhenToPump) {
  const int fd = quenlo::message_poll_fd();
  ASSERT_GE(fd, 0);
  int code = -1;
  EXPECT_TRUE(quenlo::pump_messages(&code));  // nothing waiting
  EXPECT_EQ(code, -1);
  ASSERT_TRUE(quenlo::post_quit(quenlo::current_thread(), 7));
  EXPECT_TRUE(Readable(fd));
  EXPECT_FALSE(quenlo::pump_messages(&code));
  EXPECT_EQ(code, 7);
}

TEST(HostApi, MessageLoopEndsWithTheCodeAnotherThreadPosts) {
  quenlo::pump_messages();  // the host thread's queue exists before anyone posts to it
  const std::uint64_t host = quenlo::current_thread();
  std::thread other([host] { EXPECT_TRUE(quenlo::post_quit(host, 3)); });
  EXPECT_EQ(quenlo::run_message_loop(), 3);
  other.join();
}

TEST(HostApi, CreatesTheRegisteredControlByProgId) {
  support::ScopedRegistry registry;
  quenlo::ComPtr<IDispatch> control;
  std::string error;
  EXPECT_EQ(quenlo::create_control(quenlo::kControlProgId, control.put(), &error),
            REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(control);

  void* module = ::dlopen(QUENLO_BIN_DIR "/libquenlo.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto* register_server =
      reinterpret_cast<DllRegisterServerFn>(::dlsym(module, "DllRegisterServer"));
  ASSERT_NE(register_server, nullptr);
  ASSERT_EQ(register_server(), S_OK);

  ASSERT_EQ(quenlo::create_control(quenlo::kControlProgId, control.put(), &error), S_OK) << error;
  VARIANT result;
  result.vt = VT_EMPTY;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(control->Invoke(quenlo::kDispGetErrorCode, IID_NULL, 0, DISPATCH_METHOD, &none, &result,
                            nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  quenlo::variant_clear(result);
}

}  // namespace
