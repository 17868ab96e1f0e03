#include "platform/os/message_queue.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace platform QUENLO_PLATFORM_API {

namespace {

using Clock = std::chrono::steady_clock;

struct Queue;

}  // namespace

struct WindowCore {
  // Held while the window's procedure runs; destroy() takes it to wait for a running dispatch.
  RecursiveMutex dispatch_mutex;
  Window* window GUARDED_BY(dispatch_mutex) = nullptr;  // null once destroyed
  Mutex queue_mutex;
  std::weak_ptr<Queue> queue GUARDED_BY(queue_mutex);  // the owner thread's queue
};

namespace {

struct Timer {
  std::shared_ptr<WindowCore> window;
  std::uint32_t id;
  std::uint32_t period_ms;
  Clock::time_point due;
};

struct Queue {
  ThreadId thread = 0;  // set before the queue is registered
  Mutex mutex;
  CondVar wake;
  std::deque<Message> posted GUARDED_BY(mutex);
  std::vector<Timer> timers GUARDED_BY(mutex);
  int poll_fd GUARDED_BY(mutex) = -1;  // a timerfd made on first request
  ~Queue() {
    if (poll_fd >= 0) ::close(poll_fd);
  }
};

std::atomic<ThreadId> g_next_thread_id{1};

Mutex g_registry_mutex;
std::unordered_map<ThreadId, std::weak_ptr<Queue>>& registry() REQUIRES(g_registry_mutex) {
  static auto* map = new std::unordered_map<ThreadId, std::weak_ptr<Queue>>();
  return *map;
}

// Unregisters the thread's queue when the thread ends.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  ~QueueHolder() {
    if (!queue) return;
    MutexLock lock(g_registry_mutex);
    registry().erase(queue->thread);
  }
};

thread_local const ThreadId t_thread_id = g_next_thread_id.fetch_add(1);
thread_local QueueHolder t_queue;

std::shared_ptr<Queue> this_queue() {
  if (!t_queue.queue) {
    auto queue = std::make_shared<Queue>();
    queue->thread = t_thread_id;
    {
      MutexLock lock(g_registry_mutex);
      registry()[queue->thread] = queue;
    }
    t_queue.queue = std::move(queue);
  }
  return t_queue.queue;
}

Clock::duration period_of(std::uint32_t ms) {
  return std::max<Clock::duration>(real_duration(ms), std::chrono::milliseconds(1));
}

// Arms the poll descriptor (when there is one) for what the queue holds: at once when a message
// is posted, at the earliest timer's due time, or not at all.
void arm_poll_fd(Queue& q) REQUIRES(q.mutex) {
  if (q.poll_fd < 0) return;
  itimerspec spec{};
  if (!q.posted.empty()) {
    spec.it_value.tv_nsec = 1;  // an absolute time long past: expires at once
  } else {
    const Timer* earliest = nullptr;
    for (const auto& t : q.timers) {
      if (earliest == nullptr || t.due < earliest->due) earliest = &t;
    }
    if (earliest != nullptr) {
      // steady_clock is CLOCK_MONOTONIC, the timerfd's clock.
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(earliest->due.time_since_epoch())
              .count();
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
  }
  ::timerfd_settime(q.poll_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// Called when the owner found the queue empty: clears the descriptor's readiness and arms it for
// the next timer.
void rearm_after_empty(Queue& q) REQUIRES(q.mutex) {
  if (q.poll_fd < 0) return;
  std::uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t n = ::read(q.poll_fd, &expirations, sizeof expirations);
  arm_poll_fd(q);
}

// Takes the next message if one is ready; otherwise the time the next timer falls due.
bool take_ready(Queue& q, Message& out, std::optional<Clock::time_point>& next_due)
    REQUIRES(q.mutex) {
  if (!q.posted.empty()) {
    out = std::move(q.posted.front());
    q.posted.pop_front();
    return true;
  }
  next_due.reset();
  const auto now = Clock::now();
  Timer* earliest = nullptr;
  for (auto& t : q.timers) {
    if (earliest == nullptr || t.due < earliest->due) earliest = &t;
  }
  if (earliest == nullptr) {
    rearm_after_empty(q);
    return false;
  }
  if (earliest->due <= now) {
    // One tick, however many periods were missed.
    out = Message{earliest->window, kMsgTimer, earliest->id, 0};
    earliest->due = now + period_of(earliest->period_ms);
    return true;
  }
  next_due = earliest->due;
  rearm_after_empty(q);
  return false;
}

// Waits for a message until `deadline` (none: no bound). False on time-out.
bool next_message(Message& out, std::optional<Clock::time_point> deadline) {
  const std::shared_ptr<Queue> queue = this_queue();
  Queue& q = *queue;
  MutexLock lock(q.mutex);
  for (;;) {
    std::optional<Clock::time_point> next_due;
    if (take_ready(q, out, next_due)) return true;
    std::optional<Clock::time_point> until = next_due;
    if (deadline && (!until || *deadline < *until)) until = deadline;
    if (deadline && Clock::now() >= *deadline) return false;
    if (until) {
      q.wake.wait_until(q.mutex, *until);
    } else {
      q.wake.wait(q.mutex);
    }
  }
}

std::shared_ptr<Queue> queue_of(WindowCore& core) {
  MutexLock lock(core.queue_mutex);
  return core.queue.lock();
}

}  // namespace

ThreadId current_thread_id() { return t_thread_id; }

Window::Window() : core_(std::make_shared<WindowCore>()) {}

Window::~Window() { destroy(); }

bool Window::create(Window* parent, const Rect& rect) {
  RecursiveMutexLock lock(core_->dispatch_mutex);
  if (core_->window != nullptr) return false;
  {
    MutexLock qlock(core_->queue_mutex);
    core_->queue = this_queue();
  }
  core_->window = this;
  parent_ = parent;
  rect_ = rect;
  return true;
}

void Window::destroy() {
  {
    RecursiveMutexLock lock(core_->dispatch_mutex);
    core_->window = nullptr;
  }
  std::shared_ptr<Queue> queue;
  {
    MutexLock lock(core_->queue_mutex);
    queue = core_->queue.lock();
    core_->queue.reset();
  }
  if (!queue) return;
  MutexLock lock(queue->mutex);
  std::erase_if(queue->timers, [this](const Timer& t) { return t.window == core_; });
}

bool Window::exists() const {
  RecursiveMutexLock lock(core_->dispatch_mutex);
  return core_->window != nullptr;
}

bool Window::set_timer(std::uint32_t id, std::uint32_t period_ms) {
  auto queue = queue_of(*core_);
  if (!queue) return false;
  MutexLock lock(queue->mutex);
  const auto due = Clock::now() + period_of(period_ms);
  for (auto& t : queue->timers) {
    if (t.window == core_ && t.id == id) {
      t.period_ms = period_ms;
      t.due = due;
      arm_poll_fd(*queue);
      queue->wake.notify_all();
      return true;
    }
  }
  queue->timers.push_back(Timer{core_, id, period_ms, due});
  arm_poll_fd(*queue);
  queue->wake.notify_all();
  return true;
}

bool Window::kill_timer(std::uint32_t id) {
  auto queue = queue_of(*core_);
  if (!queue) return false;
  MutexLock lock(queue->mutex);
  const auto removed = std::erase_if(
      queue->timers, [this, id](const Timer& t) { return t.window == core_ && t.id == id; });
  return removed > 0;
}

void Window::window_proc(const Message&) {}

bool get_message(Message& out) {
  next_message(out, std::nullopt);
  return out.id != kMsgQuit;
}

bool wait_message(Message& out, std::uint32_t ms) {
  if (!next_message(out, Clock::now() + real_duration(ms))) return false;
  return out.id != kMsgQuit;
}

bool peek_message(Message& out, bool remove) {
  auto queue = this_queue();
  MutexLock lock(queue->mutex);
  if (!remove) {
    if (!queue->posted.empty()) {
      out = queue->posted.front();
      return true;
    }
    const auto now = Clock::now();
    for (const auto& t : queue->timers) {
      if (t.due <= now) {
        out = Message{t.window, kMsgTimer, t.id, 0};
        return true;
      }
    }
    return false;
  }
  std::optional<Clock::time_point> next_due;
  return take_ready(*queue, out, next_due);
}

void dispatch_message(const Message& message) {
  if (!message.window) return;
  RecursiveMutexLock lock(message.window->dispatch_mutex);
  if (message.window->window != nullptr) message.window->window->window_proc(message);
}

bool post_thread_message(ThreadId thread, std::uint32_t id, std::uintptr_t wparam,
                         std::intptr_t lparam) {
  std::shared_ptr<Queue> queue;
  {
    MutexLock lock(g_registry_mutex);
    auto it = registry().find(thread);
    if (it != registry().end()) queue = it->second.lock();
  }
  if (!queue) return false;
  MutexLock lock(queue->mutex);
  queue->posted.push_back(Message{nullptr, id, wparam, lparam});
  arm_poll_fd(*queue);
  queue->wake.notify_all();
  return true;
}

void post_quit_message(int code) {
  auto queue = this_queue();
  MutexLock lock(queue->mutex);
  queue->posted.push_back(Message{nullptr, kMsgQuit, static_cast<std::uintptr_t>(code), 0});
  arm_poll_fd(*queue);
  queue->wake.notify_all();
}

int message_queue_poll_fd() {
  auto queue = this_queue();
  MutexLock lock(queue->mutex);
  if (queue->poll_fd < 0) {
    queue->poll_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    arm_poll_fd(*queue);
  }
  return queue->poll_fd;
}

}  // namespace QUENLO_PLATFORM_API
