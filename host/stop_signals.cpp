#include "host/stop_signals.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "host/commands.h"
#include "platform/store/registry.h"
#include "quenlo/quenlo.h"

namespace host {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool block_stop_signals() {
  const sigset_t set = stop_set();
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

StopSignalWatcher::StopSignalWatcher(platform::ThreadId host_thread, std::function<void()> first)
    : host_thread_(host_thread), thread_([this, first = std::move(first)] {
        if (first) first();
        run();
      }) {}

StopSignalWatcher::~StopSignalWatcher() {
  end_soon();
  thread_.join();
}

void StopSignalWatcher::end_soon() {
  // Wakes the sigwait with a signal to this thread alone; seen as the end, not as a stop.
  if (!ending_.exchange(true)) ::pthread_kill(thread_.native_handle(), SIGTERM);
}

void StopSignalWatcher::run() {
  const sigset_t set = stop_set();
  bool stop_sent = false;
  for (;;) {
    int signal_number = 0;
    if (::sigwait(&set, &signal_number) != 0) continue;
    if (ending_.load()) return;
    if (!stop_sent) {
      stop_sent = true;
      platform::post_thread_message(host_thread_, kMsgStopSignal,
                                    static_cast<std::uintptr_t>(signal_number));
      continue;
    }
    const std::string message = std::string("quenlo: Force Quit: ") +
                                (resumable_.load() ? kResumeHint : kNoResumeHint) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
    platform::flush_registry();
    ::_exit(ERR_FORCE_QUIT);
  }
}

}  // namespace host
