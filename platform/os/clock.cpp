#include "platform/os/clock.h"

#include <atomic>
#include <thread>

#include "platform/testing/faults.h"

namespace platform QUENLO_PLATFORM_API {

namespace {

std::atomic<std::uint32_t> g_speedup{1};

const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

}  // namespace

std::uint32_t tick_count() {
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - g_start);
  const auto scaled = static_cast<std::uint64_t>(real.count()) * g_speedup.load();
  return static_cast<std::uint32_t>(scaled);  // wraps like a system tick count
}

std::chrono::milliseconds real_duration(std::uint32_t ms) {
  if (ms == 0) return std::chrono::milliseconds(0);
  const std::uint32_t factor = g_speedup.load();
  const std::uint32_t real = ms / factor;
  return std::chrono::milliseconds(real == 0 ? 1 : real);
}

void sleep_ms(std::uint32_t ms) { std::this_thread::sleep_for(real_duration(ms)); }

namespace testing {

void set_clock_speedup(std::uint32_t factor) { g_speedup.store(factor == 0 ? 1 : factor); }

std::uint32_t clock_speedup() { return g_speedup.load(); }

}  // namespace testing

}  // namespace QUENLO_PLATFORM_API
