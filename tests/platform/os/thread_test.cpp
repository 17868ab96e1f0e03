#include "platform/os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os/clock.h"
#include "platform/testing/faults.h"

namespace {

unsigned return_seven(void*) { return 7; }

unsigned wait_for_flag(void* arg) {
  auto* flag = static_cast<std::atomic<bool>*>(arg);
  while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

TEST(Thread, HandleStaysValidAfterTheThreadEnded) {
  platform::ThreadHandle h = platform::start_thread(return_seven, nullptr);
  ASSERT_TRUE(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // ends before anyone waits
  EXPECT_EQ(h.wait(0), platform::WaitResult::signaled);
  EXPECT_EQ(h.wait(platform::kInfinite), platform::WaitResult::signaled);
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(h.exit_code(), 7u);
}

TEST(Thread, TimedWaitTimesOutOnARunningThread) {
  std::atomic<bool> release{false};
  platform::ThreadHandle h = platform::start_thread(wait_for_flag, &release);
  ASSERT_TRUE(h);
  EXPECT_EQ(h.wait(30), platform::WaitResult::timeout);
  EXPECT_FALSE(h.finished());
  release = true;
  EXPECT_EQ(h.wait(5000), platform::WaitResult::signaled);
}

TEST(Thread, EmptyHandleFailsTheWait) {
  platform::ThreadHandle h;
  EXPECT_FALSE(h);
  EXPECT_EQ(h.wait(0), platform::WaitResult::failed);
  EXPECT_FALSE(platform::start_thread(nullptr, nullptr));
}

TEST(Event, AutoResetWakesOnceManualResetStaysSet) {
  platform::Event automatic;
  automatic.set();
  EXPECT_EQ(automatic.wait(0), platform::WaitResult::signaled);
  EXPECT_EQ(automatic.wait(10), platform::WaitResult::timeout);

  platform::Event manual(true);
  manual.set();
  EXPECT_EQ(manual.wait(0), platform::WaitResult::signaled);
  EXPECT_EQ(manual.wait(0), platform::WaitResult::signaled);
  manual.reset();
  EXPECT_EQ(manual.wait(10), platform::WaitResult::timeout);
}

TEST(Clock, SpeedUpShortensWaitsAndKeepsTicksConsistent) {
  platform::testing::set_clock_speedup(100);
  const auto real_start = std::chrono::steady_clock::now();
  const std::uint32_t tick_start = platform::tick_count();
  platform::sleep_ms(5000);  // 50 ms real
  const auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - real_start)
                           .count();
  const std::uint32_t ticks = platform::tick_count() - tick_start;
  platform::testing::set_clock_speedup(1);
  EXPECT_LT(real_ms, 1000);
  EXPECT_GE(ticks, 4900u);
}

}  // namespace
