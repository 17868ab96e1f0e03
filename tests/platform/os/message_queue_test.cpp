#include "platform/os/message_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/thread.h"

namespace {

using platform::Message;

class CountingWindow : public platform::Window {
 public:
  ~CountingWindow() override { destroy(); }
  void window_proc(const Message& m) override {
    if (m.id == platform::kMsgTimer) ticks.push_back(static_cast<std::uint32_t>(m.wparam));
  }
  std::vector<std::uint32_t> ticks;
};

// Pumps the calling thread's queue for `ms` real milliseconds.
void pump_for(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  Message m;
  while (std::chrono::steady_clock::now() < end) {
    if (platform::peek_message(m)) {
      platform::dispatch_message(m);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

TEST(WindowTimer, TicksOnlyWhileTheOwnerPumpsAndNeverPilesUp) {
  CountingWindow w;
  ASSERT_TRUE(w.create(nullptr, {0, 0, 10, 10}));
  ASSERT_TRUE(w.set_timer(7, 20));
  // Not pumping for ten periods: no tick is delivered meanwhile, and afterwards only one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(w.ticks.empty());
  Message m;
  ASSERT_TRUE(platform::peek_message(m));
  platform::dispatch_message(m);
  EXPECT_FALSE(platform::peek_message(m)) << "a second pending tick of the same timer";
  ASSERT_EQ(w.ticks.size(), 1u);
  EXPECT_EQ(w.ticks[0], 7u);
  // While pumping, it ticks about once a period.
  pump_for(210);
  EXPECT_GE(w.ticks.size(), 5u);
  EXPECT_LE(w.ticks.size(), 13u);
}

TEST(WindowTimer, KillTimerFromAnotherThreadStopsTheTicks) {
  CountingWindow w;
  ASSERT_TRUE(w.create(nullptr, {}));
  ASSERT_TRUE(w.set_timer(1, 10));
  ASSERT_TRUE(w.set_timer(2, 10));
  pump_for(60);
  ASSERT_FALSE(w.ticks.empty());
  std::thread([&w] { EXPECT_TRUE(w.kill_timer(1)); }).join();
  w.ticks.clear();
  pump_for(80);
  for (auto id : w.ticks) EXPECT_EQ(id, 2u);
  EXPECT_FALSE(w.ticks.empty());
  EXPECT_FALSE(w.kill_timer(1)) << "killing a timer twice";
}

TEST(WindowTimer, SetTimerFromAnotherThreadWakesAWaitingOwner) {
  CountingWindow w;
  ASSERT_TRUE(w.create(nullptr, {}));
  std::thread setter([&w] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    w.set_timer(3, 10);
  });
  Message m;
  ASSERT_TRUE(platform::wait_message(m, 2000));
  platform::dispatch_message(m);
  setter.join();
  ASSERT_EQ(w.ticks.size(), 1u);
  EXPECT_EQ(w.ticks[0], 3u);
}

TEST(WindowTimer, DestroyedWindowGetsNoMoreMessages) {
  auto w = std::make_unique<CountingWindow>();
  ASSERT_TRUE(w->create(nullptr, {}));
  ASSERT_TRUE(w->set_timer(1, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Message pending;
  ASSERT_TRUE(platform::peek_message(pending));  // a tick taken, not yet dispatched
  w.reset();
  platform::dispatch_message(pending);  // must not reach the freed window
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Message m;
  EXPECT_FALSE(platform::peek_message(m));
}

TEST(WindowTimer, TimersAreDeliveredToTheCreatingThreadOnly) {
  CountingWindow w;
  ASSERT_TRUE(w.create(nullptr, {}));
  ASSERT_TRUE(w.set_timer(1, 5));
  std::thread other([] {
    Message m;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(platform::peek_message(m));
  });
  other.join();
  Message m;
  EXPECT_TRUE(platform::peek_message(m));
}

TEST(ThreadMessages, PostToAnotherThreadAndQuit) {
  std::atomic<platform::ThreadId> id{0};
  std::atomic<int> received{0};
  std::thread pump([&] {
    Message m;
    platform::peek_message(m);  // makes the queue
    id = platform::current_thread_id();
    while (platform::get_message(m)) {
      if (m.id == platform::kMsgUser + 1) {
        received += static_cast<int>(m.wparam);
        platform::post_quit_message(0);
      }
    }
  });
  while (id.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(platform::post_thread_message(id, platform::kMsgUser + 1, 41));
  pump.join();
  EXPECT_EQ(received.load(), 41);
  EXPECT_FALSE(platform::post_thread_message(id, platform::kMsgUser)) << "thread has ended";
}

// True when `fd` becomes readable within `ms` real milliseconds.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(PollDescriptor, ReadableFromAPostUntilTheQueueIsDrained) {
  // A thread of its own, so that the queue starts empty.
  std::thread([] {
    const int fd = platform::message_queue_poll_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::message_queue_poll_fd(), fd) << "one descriptor per queue";
    EXPECT_FALSE(readable_within(fd, 0)) << "readable with an empty queue";
    const platform::ThreadId self = platform::current_thread_id();
    std::thread([self] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      platform::post_thread_message(self, platform::kMsgUser + 5, 1);
      platform::post_thread_message(self, platform::kMsgUser + 5, 2);
    }).join();
    ASSERT_TRUE(readable_within(fd, 2000));
    Message m;
    ASSERT_TRUE(platform::peek_message(m));
    EXPECT_EQ(m.wparam, 1u);
    EXPECT_TRUE(readable_within(fd, 0)) << "cleared while a message is still queued";
    ASSERT_TRUE(platform::peek_message(m));
    EXPECT_EQ(m.wparam, 2u);
    EXPECT_FALSE(platform::peek_message(m));
    EXPECT_FALSE(readable_within(fd, 0)) << "still readable once the queue is drained";
    // A message posted by the owner itself counts as well.
    platform::post_quit_message(4);
    EXPECT_TRUE(readable_within(fd, 0));
  }).join();
}

TEST(PollDescriptor, APollOnlyLoopGetsEveryTimerTickWithoutATimeout) {
  std::thread([] {
    CountingWindow w;
    ASSERT_TRUE(w.create(nullptr, {}));
    const int fd = platform::message_queue_poll_fd();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(w.set_timer(9, 20));
    EXPECT_FALSE(readable_within(fd, 0)) << "readable before the timer is due";
    // The loop waits on the descriptor alone, as a main loop without a time-out would.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    int wakeups = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (!readable_within(fd, 1000)) break;
      ++wakeups;
      Message m;
      while (platform::peek_message(m)) platform::dispatch_message(m);
      EXPECT_FALSE(readable_within(fd, 0)) << "readable after the queue was drained";
    }
    EXPECT_GE(w.ticks.size(), 5u) << "ticks missed by a loop that polls the descriptor";
    EXPECT_LE(w.ticks.size(), 14u);
    EXPECT_LE(static_cast<std::size_t>(wakeups), w.ticks.size() + 1) << "spurious wake-ups";
    for (auto id : w.ticks) EXPECT_EQ(id, 9u);
    // A killed timer wakes the loop no more.
    ASSERT_TRUE(w.kill_timer(9));
    Message m;
    while (platform::peek_message(m)) {
    }
    EXPECT_FALSE(readable_within(fd, 60));
  }).join();
}

}  // namespace
