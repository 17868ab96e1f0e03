// Per-thread message queues, windows bound to their creating thread, and window timers.
//
// A thread gets a queue the first time it creates a window or calls a queue function. A due
// timer becomes a timer message only when its owner thread pumps (get_message/peek_message),
// and a timer has at most one tick pending, as with system window timers: a thread that does
// not pump for a while gets one tick afterwards, not a burst.
#pragma once

#include <cstdint>
#include <memory>

#include "quenlo/export.h"

namespace platform QUENLO_PLATFORM_API {

inline constexpr std::uint32_t kMsgQuit = 0x0012;
inline constexpr std::uint32_t kMsgTimer = 0x0113;
inline constexpr std::uint32_t kMsgUser = 0x0400;  // first id free for the application

using ThreadId = std::uint64_t;

// The calling thread's id for post_thread_message.
ThreadId current_thread_id();

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
};

class Window;
struct WindowCore;  // the queue's shared view of a window; outlives it while messages refer to it

struct Message {
  std::shared_ptr<WindowCore> window;  // null for a thread message
  std::uint32_t id = 0;                // kMsgTimer, kMsgQuit, kMsgUser + n
  std::uintptr_t wparam = 0;           // the timer id for kMsgTimer; the code for kMsgQuit
  std::intptr_t lparam = 0;
};

// A window that receives messages on the thread that created it. Its only services here are
// timers and the rectangle its parent gave it; it draws nothing.
//
// Derived classes must call destroy() first thing in their destructor: a message being
// dispatched on the owner thread finishes before destroy() returns, and none is delivered after.
class Window {
 public:
  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Binds the window to the calling thread's queue. Returns false when it already exists.
  bool create(Window* parent, const Rect& rect);
  // Kills its timers and stops delivery to it. Any thread; safe to call twice.
  void destroy();
  bool exists() const;

  Window* parent() const { return parent_; }
  Rect rect() const { return rect_; }

  // Starts or restarts timer `id` with `period_ms` (clock milliseconds). Any thread. False
  // when the window does not exist.
  bool set_timer(std::uint32_t id, std::uint32_t period_ms);
  // Stops timer `id`; a pending tick of it is dropped. Any thread. False when there is none.
  bool kill_timer(std::uint32_t id);

  // Called on the owner thread for every message dispatched to this window.
  virtual void window_proc(const Message& message);

 private:
  std::shared_ptr<WindowCore> core_;
  Window* parent_ = nullptr;
  Rect rect_;
};

// Waits for the next message of the calling thread's queue. Returns false for kMsgQuit.
bool get_message(Message& out);

// Takes the next message without waiting; false when there is none. With `remove` false the
// message stays queued.
bool peek_message(Message& out, bool remove = true);

// Like get_message, waiting at most `ms` clock milliseconds; false on time-out or quit (the
// quit message is then in `out`).
bool wait_message(Message& out, std::uint32_t ms);

// Delivers a message to its window's window_proc on the calling thread; thread messages and
// messages of destroyed windows are ignored.
void dispatch_message(const Message& message);

// Queues a thread message (window null) for `thread`. Any thread. False when that thread has
// no queue.
bool post_thread_message(ThreadId thread, std::uint32_t id, std::uintptr_t wparam = 0,
                         std::intptr_t lparam = 0);

// Queues kMsgQuit with `code` for the calling thread.
void post_quit_message(int code);

// A descriptor that lets a poll-based main loop (GLib, epoll, poll) pump the calling thread's
// queue: it is readable whenever a message may be ready (one was posted, or a timer fell due)
// and stays readable until peek_message next finds the queue empty. The owner thread then
// drains the queue with peek_message and dispatch_message; no time-out is needed, since the
// descriptor also becomes readable when the next timer falls due. Owned by the queue: valid
// until the thread ends, never to be closed or read by the caller. -1 when it cannot be made.
// Owner thread only.
int message_queue_poll_fd();

}  // namespace QUENLO_PLATFORM_API
