#include "platform/os/thread.h"

#include <system_error>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace platform QUENLO_PLATFORM_API {

struct ThreadHandle::State {
  Mutex mutex;
  CondVar ended;
  bool finished GUARDED_BY(mutex) = false;
  unsigned exit_code GUARDED_BY(mutex) = 0;
};

namespace {

// Waits on `cv` until `done` is true or `ms` clock milliseconds have passed; `done` is read
// only with `mutex` held.
WaitResult timed_wait(CondVar& cv, Mutex& mutex, std::uint32_t ms, const bool& done)
    REQUIRES(mutex) {
  if (ms == kInfinite) {
    while (!done) cv.wait(mutex);
    return WaitResult::signaled;
  }
  const auto deadline = std::chrono::steady_clock::now() + real_duration(ms);
  while (!done) {
    if (!cv.wait_until(mutex, deadline)) return done ? WaitResult::signaled : WaitResult::timeout;
  }
  return WaitResult::signaled;
}

}  // namespace

WaitResult ThreadHandle::wait(std::uint32_t ms) const {
  if (!state_) return WaitResult::failed;
  MutexLock lock(state_->mutex);
  return timed_wait(state_->ended, state_->mutex, ms, state_->finished);
}

bool ThreadHandle::finished() const {
  if (!state_) return false;
  MutexLock lock(state_->mutex);
  return state_->finished;
}

unsigned ThreadHandle::exit_code() const {
  if (!state_) return 0;
  MutexLock lock(state_->mutex);
  return state_->exit_code;
}

ThreadHandle start_thread(ThreadProc proc, void* arg) {
  ThreadHandle handle;
  if (proc == nullptr) return handle;
  auto state = std::make_shared<ThreadHandle::State>();
  try {
    std::thread([state, proc, arg] {
      const unsigned code = proc(arg);
      MutexLock lock(state->mutex);
      state->exit_code = code;
      state->finished = true;
      state->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return handle;
  } catch (const std::bad_alloc&) {
    return handle;
  }
  handle.state_ = std::move(state);
  return handle;
}

struct Event::Impl {
  Mutex mutex;
  CondVar cv;
  const bool manual_reset;
  bool set GUARDED_BY(mutex);
};

Event::Event(bool manual_reset, bool initially_set)
    : impl_(new Impl{{}, {}, manual_reset, initially_set}) {}

Event::~Event() = default;

void Event::set() {
  MutexLock lock(impl_->mutex);
  impl_->set = true;
  if (impl_->manual_reset) {
    impl_->cv.notify_all();
  } else {
    impl_->cv.notify_one();
  }
}

void Event::reset() {
  MutexLock lock(impl_->mutex);
  impl_->set = false;
}

WaitResult Event::wait(std::uint32_t ms) {
  MutexLock lock(impl_->mutex);
  const WaitResult result = timed_wait(impl_->cv, impl_->mutex, ms, impl_->set);
  if (result == WaitResult::signaled && !impl_->manual_reset) impl_->set = false;
  return result;
}

}  // namespace QUENLO_PLATFORM_API
