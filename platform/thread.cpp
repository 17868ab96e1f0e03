#include "platform/thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"

namespace platform QUENLO_PLATFORM_API {

struct ThreadHandle::State {
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  unsigned exit_code = 0;
};

namespace {

// Waits on `cv` until `done()` or `ms` clock milliseconds have passed.
template <typename Pred>
WaitResult timed_wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      std::uint32_t ms, Pred done) {
  if (ms == kInfinite) {
    cv.wait(lock, done);
    return WaitResult::signaled;
  }
  const auto deadline = std::chrono::steady_clock::now() + real_duration(ms);
  return cv.wait_until(lock, deadline, done) ? WaitResult::signaled : WaitResult::timeout;
}

}  // namespace

WaitResult ThreadHandle::wait(std::uint32_t ms) const {
  if (!state_) return WaitResult::failed;
  std::unique_lock lock(state_->mutex);
  return timed_wait(state_->ended, lock, ms, [this] { return state_->finished; });
}

bool ThreadHandle::finished() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

unsigned ThreadHandle::exit_code() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->exit_code;
}

ThreadHandle start_thread(ThreadProc proc, void* arg) {
  ThreadHandle handle;
  if (proc == nullptr) return handle;
  auto state = std::make_shared<ThreadHandle::State>();
  try {
    std::thread([state, proc, arg] {
      const unsigned code = proc(arg);
      std::lock_guard lock(state->mutex);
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
  std::mutex mutex;
  std::condition_variable cv;
  bool manual_reset;
  bool set;
};

Event::Event(bool manual_reset, bool initially_set)
    : impl_(new Impl{{}, {}, manual_reset, initially_set}) {}

Event::~Event() = default;

void Event::set() {
  std::lock_guard lock(impl_->mutex);
  impl_->set = true;
  if (impl_->manual_reset) {
    impl_->cv.notify_all();
  } else {
    impl_->cv.notify_one();
  }
}

void Event::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->set = false;
}

WaitResult Event::wait(std::uint32_t ms) {
  std::unique_lock lock(impl_->mutex);
  const WaitResult result = timed_wait(impl_->cv, lock, ms, [this] { return impl_->set; });
  if (result == WaitResult::signaled && !impl_->manual_reset) impl_->set = false;
  return result;
}

}  // namespace QUENLO_PLATFORM_API
