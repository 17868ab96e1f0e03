// The one clock that every wait, sleep and tick count of the system goes through.
//
// Tests may run it faster (platform/testing/faults.h): with a speed-up of N, a wait or sleep of
// M milliseconds lasts M/N real milliseconds and the tick count advances N times as fast, so
// durations measured with it stay consistent. The product never changes the speed-up; it is 1
// at load.
#pragma once

#include <chrono>
#include <cstdint>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

// Milliseconds since an arbitrary start, wrapping at 2^32 like a system tick count. Any thread.
std::uint32_t tick_count();

// Sleeps `ms` clock milliseconds. Any thread.
void sleep_ms(std::uint32_t ms);

// The real duration that `ms` clock milliseconds last now (at least 1 ms for a non-zero `ms`).
std::chrono::milliseconds real_duration(std::uint32_t ms);

}  // namespace QUENLO_PLATFORM_API
