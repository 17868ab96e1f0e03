// Pumps the calling thread's platform message queue from GLib's main loop, so that the
// control's window timers and the messages its event sink posts keep arriving while GTK runs
// (also during a modal dialog's nested loop).
//
// Threads: the GTK (host's) thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/os/message_queue.h"

namespace gui {

// Called for each thread message (one without a window); window messages are dispatched to
// their window.
using ThreadMessageHandler = std::function<void(const platform::Message& message)>;

// Attaches a source to the calling thread's default GLib main context that drains the queue
// whenever its poll descriptor is readable (platform::message_queue_poll_fd), or, when there is no
// descriptor, every kFallbackPeriodMs. Detached on destruction.
class MessageSource {
 public:
  static constexpr std::uint32_t kFallbackPeriodMs = 10;
  // At most this many messages per dispatch, so that GTK's own events are never starved.
  static constexpr int kBatch = 64;

  explicit MessageSource(ThreadMessageHandler handler);
  ~MessageSource();
  MessageSource(const MessageSource&) = delete;
  MessageSource& operator=(const MessageSource&) = delete;

  // True when the queue is watched through its descriptor (false: the fallback period).
  bool uses_descriptor() const { return uses_descriptor_; }

  // Drains up to kBatch messages now. Returns the number handled.
  int pump();

 private:
  ThreadMessageHandler handler_;
  void* source_ = nullptr;  // the GSource, held until destruction
  bool uses_descriptor_ = false;
};

}  // namespace gui
