// Runs the built `quenlo` command as a child process for tests: arguments, extra environment,
// standard output and error captured (either optionally on a pseudo-terminal, as a user's shell
// gives it; standard output also on /dev/full or a pipe nobody reads), signals, and a bounded
// wait.
//
//   support::QuenloProcess p;
//   ASSERT_TRUE(p.start({"get", url, dest}, {registry.environment_entry()}));
//   p.kill(SIGINT);
//   EXPECT_EQ(p.wait(), 3);
//   EXPECT_EQ(p.err(), "Force Quit\n");
//
// Used by the thread that made it. The destructor kills (SIGKILL) and reaps a child still running.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/mutex.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace support {

inline std::string quenlo_path() { return std::string(QUENLO_BIN_DIR) + "/quenlo"; }

class QuenloProcess {
 public:
  QuenloProcess() = default;
  ~QuenloProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait(10000);
    }
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  QuenloProcess(const QuenloProcess&) = delete;
  QuenloProcess& operator=(const QuenloProcess&) = delete;

  // Where the child's standard output goes.
  enum class Output {
    file,         // a file, read back by out()
    terminal,     // the pseudo-terminal, read back by terminal() (and out())
    dev_full,     // /dev/full: every write fails with ENOSPC
    closed_pipe,  // a pipe whose reader has gone: writes raise SIGPIPE (or fail with EPIPE)
  };
  struct Streams {
    Output out = Output::file;
    bool err_terminal = false;  // standard error on the pseudo-terminal instead of a file
  };

  // Starts `quenlo args...` with `env` entries ("NAME=value") added to this environment. With
  // `terminal`, standard output is a pseudo-terminal; otherwise a file. Standard input is
  // /dev/null. False when it cannot start.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             bool terminal = false) {
    return start(args, env, Streams{terminal ? Output::terminal : Output::file, false});
  }

  // As above, with standard output and error as `streams` says. A pseudo-terminal, when one is
  // asked for, is the child's controlling terminal (so /dev/tty reaches it), and SIGPIPE has
  // its default action in the child, as a shell gives it.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             Streams streams) {
    if (pid_ > 0) return false;
    const bool terminal = streams.out == Output::terminal || streams.err_terminal;
    std::vector<std::string> argv = prefix_;
    argv.push_back(quenlo_path());
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> environment = merge_environment(env);
    std::vector<char*> argp = exec_array(argv);
    std::vector<char*> envp = exec_array(environment);
    const std::string out_path =
        streams.out == Output::dev_full ? "/dev/full" : files_.file("stdout");
    const std::string err_path = files_.file("stderr");
    std::string slave_path;
    if (terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return false;
      const char* name = ::ptsname(master_);
      if (name == nullptr) return false;
      slave_path = name;
    }
    int pipe_fds[2] = {-1, -1};
    if (streams.out == Output::closed_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    // Only async-signal-safe calls between fork and exec.
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      // A session of its own: no controlling terminal but the one given here, if any.
      ::setsid();
      int tty = -1;
      if (terminal) tty = ::open(slave_path.c_str(), O_RDWR);  // becomes the controlling terminal
      int out = -1;
      switch (streams.out) {
        case Output::terminal: out = tty; break;
        case Output::closed_pipe: out = pipe_fds[1]; break;
        case Output::file:
          out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          break;
        case Output::dev_full: out = ::open(out_path.c_str(), O_WRONLY); break;
      }
      const int err =
          streams.err_terminal ? tty : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    if (pipe_fds[0] >= 0) {
      // The reader goes before the child writes a byte.
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    pid_ = pid;
    if (terminal) {
      reader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
          const ssize_t n = ::read(master_, buffer, sizeof buffer);
          if (n > 0) {
            platform::MutexLock lock(terminal_mutex_);
            terminal_out_.append(buffer, static_cast<std::size_t>(n));
          } else if (n == 0 || errno != EINTR) {
            return;  // EIO once the child's side is closed
          }
        }
      });
    }
    out_on_terminal_ = streams.out == Output::terminal;
    err_on_terminal_ = streams.err_terminal;
    return true;
  }

  // Types `text` on the child's terminal (as a user at the keyboard). False without one.
  bool type(const std::string& text) {
    return master_ >= 0 &&
           ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Runs the command through `prefix` (an absolute program path and its arguments, such as
  // setpriv with another user), for the next start.
  void set_prefix(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }

  pid_t pid() const { return pid_; }

  // Sends `signal` to the running child. False when none runs.
  bool kill(int signal) { return pid_ > 0 && status_ < 0 && ::kill(pid_, signal) == 0; }

  // Waits up to `timeout_ms` for the end. Its exit status, 128 + the signal that ended it, or -1
  // on time-out.
  int wait(int timeout_ms = 60000) {
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    int raw = 0;
    const bool ended = wait_until(
        [&] {
          const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
          return r == pid_ || (r < 0 && errno != EINTR);
        },
        timeout_ms);
    if (!ended) return -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 255;
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  // What the child wrote so far to standard output, standard error, and the terminal.
  std::string out() {
    if (out_on_terminal_) return terminal();
    return read_file(files_.file("stdout"));
  }
  std::string err() {
    if (err_on_terminal_) return terminal();
    return read_file(files_.file("stderr"));
  }
  std::string terminal() {
    platform::MutexLock lock(terminal_mutex_);
    return terminal_out_;
  }

 private:
  // This process's environment with `extra` over it. A proxy set for the user's shell is
  // not inherited: the loopback servers of a test are reached directly unless it says so.
  static std::vector<std::string> merge_environment(const std::vector<std::string>& extra) {
    return merged_environment(extra, {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  }

  TempDir files_;
  std::vector<std::string> prefix_;
  pid_t pid_ = -1;
  int status_ = -1;
  int master_ = -1;
  bool out_on_terminal_ = false;
  bool err_on_terminal_ = false;
  std::thread reader_;
  platform::Mutex terminal_mutex_;
  std::string terminal_out_ GUARDED_BY(terminal_mutex_);
};

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `quenlo args...` to its end (at most `timeout_ms`), standard output as `out` says.
inline CommandResult run_quenlo(const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {}, int timeout_ms = 60000,
                                QuenloProcess::Output out = QuenloProcess::Output::file) {
  QuenloProcess process;
  CommandResult result;
  if (!process.start(args, env, QuenloProcess::Streams{out, false})) return result;
  result.status = process.wait(timeout_ms);
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace support
