// SIGINT and SIGTERM for `quenlo get`: taken on a small thread of their own with sigwait and
// handed to the host thread as a thread message, so that the host thread calls StopDownload
// itself (the control is used on its own thread only).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/os/message_queue.h"

namespace host {

// The message posted for each signal; wparam holds the signal number.
inline constexpr std::uint32_t kMsgStopSignal = platform::kMsgUser + 3;

// Blocks SIGINT and SIGTERM in the calling thread. Call before any other thread starts, so that
// every thread inherits the mask and only the watcher takes them. True on success.
bool block_stop_signals();

// Watches for SIGINT and SIGTERM (blocked by block_stop_signals) and posts kMsgStopSignal to
// `host_thread` for the first. A second signal means the stop itself is not getting through:
// the watcher then writes "Force Quit" and how to resume (or that the download cannot be
// resumed) to standard error, writes the pending record values to the store and ends the process
// at once with status 3. Used by the thread that made it; the destructor ends the watcher.
class StopSignalWatcher {
 public:
  // `first`, when given, runs on the watcher's thread before it starts watching (a signal that
  // comes meanwhile waits for it): work the host thread needs later can be done there meanwhile.
  // It must not throw.
  explicit StopSignalWatcher(platform::ThreadId host_thread, std::function<void()> first = {});
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // The download keeps nothing to resume from: a forced end says so. Any thread.
  void set_not_resumable() { resumable_.store(false); }

  // Lets the watcher end without waiting for it, once nothing is left that a stop could reach:
  // a signal from then on stays pending, taken by no one. The destructor then finds the thread
  // ending already. Owner thread.
  void end_soon();

 private:
  void run();

  const platform::ThreadId host_thread_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> resumable_{true};
  std::thread thread_;
};

}  // namespace host
