/*
 * Runs child processes for tests and shares counters with them. start_role names the role in an
 * environment variable and hands this program's own path to start, which forks and execs; in the
 * new process the ChildRole constructor with that name runs the role and exits. In the parent,
 * pid_ above 0 with a negative status_ marks a child not yet reaped, and kill, wait and the
 * destructor go by that pair.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace support {

namespace {

constexpr const char kRoleVariable[] = "QUENLO_CHILD_ROLE";

// readlink adds no ending zero, so the returned size sets the length. On failure the path is
// empty, which start refuses.
std::string self_path() {
  char buffer[4096];
  ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (size <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(size));
}

}  // namespace

std::vector<std::string> merged_environment(const std::vector<std::string>& extra,
                                            const std::vector<std::string>& dropped) {
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string current = *entry;
    const std::string name = name_of(current);
    bool replaced = std::find(dropped.begin(), dropped.end(), name) != dropped.end();
    for (const std::string& e : extra) replaced = replaced || name_of(e) == name;
    if (!replaced) result.push_back(current);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

std::vector<char*> exec_array(const std::vector<std::string>& strings) {
  std::vector<char*> array;
  for (const std::string& s : strings) array.push_back(const_cast<char*>(s.c_str()));
  array.push_back(nullptr);
  return array;
}

// The role runs while this object is constructed, so namespace-scope objects of other source files
// may not be initialized yet.
ChildRole::ChildRole(const char* name, Main main) {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr || std::strcmp(role, name) != 0) return;
  int result = main();
  std::fflush(nullptr);
  std::exit(result);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    wait(10000);
  }
}

bool ChildProcess::start_role(const std::string& role, const std::vector<std::string>& env) {
  std::vector<std::string> all = env;
  all.push_back(std::string(kRoleVariable) + "=" + role);
  return start({self_path()}, all);
}

bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  // pid_ stays set after the child is reaped, so one object starts at most one child.
  if (pid_ > 0 || argv.empty() || argv[0].empty()) return false;
  // Everything exec needs is built before fork: the child only calls exec and _exit.
  const std::vector<std::string> environment = merged_environment(env);
  std::vector<char*> args = exec_array(argv);
  std::vector<char*> envp = exec_array(environment);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // A failed execve shows up as status 127 from wait, since start returns true once fork has
  // succeeded. _exit skips the exit handlers and stdio buffers copied from the parent.
  if (pid == 0) {
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  status_ = -1;
  return true;
}

bool ChildProcess::kill(int signal) {
  // Once the child is reaped, its pid may belong to another process, so no signal is sent.
  if (pid_ <= 0 || status_ >= 0) return false;
  return ::kill(pid_, signal) == 0;
}

int ChildProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  int raw = 0;
  bool ended = wait_until(
      [&] {
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        return r == pid_ || (r < 0 && errno != EINTR);
      },
      timeout_ms);
  if (!ended) return -1;
  if (WIFEXITED(raw)) {
    status_ = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    // SIGKILL is 9, so a killed child gives 137.
    status_ = 128 + WTERMSIG(raw);
  } else {
    status_ = 255;
  }
  return status_;
}

int run_role_killed_after(const std::string& role, const std::vector<std::string>& env,
                          int after_ms) {
  ChildProcess child;
  if (!child.start_role(role, env)) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
  child.kill(SIGKILL);
  return child.wait();
}

SharedCounters::SharedCounters(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  constexpr std::size_t kBytes = kCount * sizeof(std::atomic<std::int64_t>);
  void* map = MAP_FAILED;
  // Growing the file fills it with zeros, while a file already of this size keeps its counts for
  // whoever maps it next. The mapping outlasts the descriptor closed below.
  if (::ftruncate(fd, static_cast<off_t>(kBytes)) == 0) {
    map = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (map != MAP_FAILED) slots_ = static_cast<std::atomic<std::int64_t>*>(map);
}

SharedCounters::~SharedCounters() {
  if (slots_ != nullptr) ::munmap(slots_, kCount * sizeof(std::atomic<std::int64_t>));
}

}  // namespace support
