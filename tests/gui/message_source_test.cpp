// The platform queue pumped from GLib's main loop: window timers and messages posted by other
// threads arrive while the loop blocks in its poll, with no time-out of its own.
#include "gui/message_source.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class TickingWindow : public platform::Window {
 public:
  ~TickingWindow() override { destroy(); }
  void window_proc(const platform::Message& m) override {
    if (m.id == platform::kMsgTimer) ++ticks;
  }
  int ticks = 0;
};

// Runs `context` for `ms`, blocking in each iteration as a main loop does.
void run_loop_for(GMainContext* context, int ms) {
  bool done = false;
  GSource* stop = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(
      stop,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done, nullptr);
  g_source_attach(stop, context);
  g_source_unref(stop);
  while (!done) g_main_context_iteration(context, TRUE);
}

TEST(MessageSource, TimerTicksAndPostedMessagesArriveWhileGLibRuns) {
  // A thread of its own: a fresh queue and a fresh default-context owner.
  std::thread([] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::vector<std::uintptr_t> received;
    {
      TickingWindow window;
      ASSERT_TRUE(window.create(nullptr, {}));
      gui::MessageSource source([&](const platform::Message& m) {
        if (m.id == platform::kMsgUser + 3) received.push_back(m.wparam);
      });
      ASSERT_TRUE(source.uses_descriptor());
      ASSERT_TRUE(window.set_timer(1, 20));
      const platform::ThreadId self = platform::current_thread_id();
      std::thread poster([self] {
        for (std::uintptr_t i = 1; i <= 3; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
          platform::post_thread_message(self, platform::kMsgUser + 3, i);
        }
      });
      run_loop_for(context, 300);
      poster.join();
      EXPECT_GE(window.ticks, 5) << "timer ticks missed while GLib ran";
      EXPECT_LE(window.ticks, 16);
      EXPECT_EQ(received, (std::vector<std::uintptr_t>{1, 2, 3}));
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }).join();
}

}  // namespace
