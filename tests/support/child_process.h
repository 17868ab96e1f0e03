// Child processes for tests: this test program started again to run a named role (so a child is a
// fresh process image, safe whatever threads the parent has), or any program; killed with a
// signal at any moment, and waited for with a bound. Plus a block of counters shared with them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

// A role that this test program can run as a child. Define one at namespace scope:
//   const support::ChildRole kWriter("registry-writer", [] { ...; return 0; });
// When the program starts with QUENLO_CHILD_ROLE=<name> in its environment, the role runs during
// static initialization instead of the tests, and the program exits normally (running exit
// handlers) with the role's result as its status.
class ChildRole {
 public:
  using Main = int (*)();
  ChildRole(const char* name, Main main);
};

// One started child. Not copyable; the destructor kills (SIGKILL) and reaps a child still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts this program again running `role`; `env` entries ("NAME=value") are added to (or
  // replace entries of) the current environment. False when it cannot start.
  bool start_role(const std::string& role, const std::vector<std::string>& env = {});
  // Starts argv[0] (a path) with `argv`, environment as above. False when it cannot start.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

  pid_t pid() const { return pid_; }
  // Sends `signal` to a running child. False when none runs.
  bool kill(int signal = SIGKILL);
  // Waits up to `timeout_ms` for the child to end. Returns its exit status (0 to 255), 128 + the
  // signal that ended it, or -1 on time-out or when no child was started.
  int wait(int timeout_ms = 30000);

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // once reaped
};

// Starts this program again running `role` (environment as ChildProcess::start_role), kills it
// with SIGKILL `after_ms` later and reaps it: 128 + SIGKILL, or 0 to 255 when it had ended first;
// -1 when it could not start or be reaped.
int run_role_killed_after(const std::string& role, const std::vector<std::string>& env,
                          int after_ms);

// Counters shared between a test and its children through a small file that each maps. The
// counters are lock-free atomics, valid across processes.
class SharedCounters {
 public:
  static constexpr std::size_t kCount = 256;
  // Maps `path`, creating it zero-filled when absent. valid() tells whether that worked.
  explicit SharedCounters(const std::string& path);
  ~SharedCounters();
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;

  bool valid() const { return slots_ != nullptr; }
  std::atomic<std::int64_t>& operator[](std::size_t index) { return slots_[index]; }

 private:
  std::atomic<std::int64_t>* slots_ = nullptr;
};

// This process's environment with the entries of `extra` ("NAME=value") added or in place of
// the inherited ones of the same name; inherited entries named in `dropped` are left out.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra,
                                            const std::vector<std::string>& dropped = {});
// The null-terminated array of pointers into `strings` that exec takes; `strings` must outlive
// it.
std::vector<char*> exec_array(const std::vector<std::string>& strings);

// Polls `done` every millisecond for up to `timeout_ms`; true once it held.
template <typename Predicate>
bool wait_until(Predicate done, int timeout_ms = 30000);

}  // namespace support

#include <chrono>
#include <thread>

template <typename Predicate>
bool support::wait_until(Predicate done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
