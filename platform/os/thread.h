// Threads started on a procedure with one pointer argument, and events to wait on.
#pragma once

#include <cstdint>
#include <memory>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

enum class WaitResult { signaled, timeout, failed };

// A wait without a bound.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

using ThreadProc = unsigned (*)(void* arg);

// A shared handle to a started thread. It stays valid, and can be waited on, after the thread
// has ended; copies refer to the same thread. An empty handle refers to none.
class ThreadHandle {
 public:
  ThreadHandle() = default;

  explicit operator bool() const { return state_ != nullptr; }

  // Waits until the thread has ended or `ms` clock milliseconds have passed. An empty handle
  // gives WaitResult::failed. Any thread except the one waited for.
  WaitResult wait(std::uint32_t ms) const;

  // True once the thread procedure has returned.
  bool finished() const;

  // The procedure's result; 0 until it has returned.
  unsigned exit_code() const;

  bool operator==(const ThreadHandle& other) const { return state_ == other.state_; }

  struct State;

 private:
  friend ThreadHandle start_thread(ThreadProc proc, void* arg);
  std::shared_ptr<State> state_;
};

// Starts `proc(arg)` on a new thread that runs at once. Returns an empty handle when the
// system cannot start a thread. The thread is detached; keep a handle to wait for it.
ThreadHandle start_thread(ThreadProc proc, void* arg);

// An event that threads wait on. A manual-reset event stays set until reset; an auto-reset
// event wakes one waiter and clears itself. Any thread.
class Event {
 public:
  explicit Event(bool manual_reset = false, bool initially_set = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // Waits until set or until `ms` clock milliseconds have passed (kInfinite: no bound).
  WaitResult wait(std::uint32_t ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace QUENLO_PLATFORM_API
