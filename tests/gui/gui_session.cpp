#include "gui/gui_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace gui_test {

namespace {

// Starts `argv` with stdout and stderr into files (empty path: /dev/null). -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out_path, const std::string& err_path, int keep_fd = -1) {
  const std::vector<std::string> environment = support::merged_environment(env);
  std::vector<char*> args = support::exec_array(argv);
  std::vector<char*> envp = support::exec_array(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)keep_fd;  // inherited as it is: the caller made it without close-on-exec
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that a stop reaches what it starts too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Waits for `pid`; its status as ChildProcess gives it, or -1 on time-out.
int wait_for(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool parse_rect(const std::string& text, Rect* out) {
  return std::sscanf(text.c_str(), "%d,%d,%d,%d", &out->x, &out->y, &out->width, &out->height) == 4;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int timeout_ms) {
  support::TempDir dir;
  ToolResult result;
  const pid_t pid = spawn(argv, env, dir.file("out"), dir.file("err"));
  if (pid < 0) return result;
  result.status = wait_for(pid, timeout_ms);
  if (result.status < 0) {
    ::kill(-pid, SIGKILL);
    wait_for(pid, 5000);
  }
  result.out = slurp(dir.file("out"));
  result.err = slurp(dir.file("err"));
  return result;
}

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0 || ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The write end is inherited as descriptor fds[1]; Xvfb writes its display number there.
  support::TempDir dir;
  pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                "tcp", "-noreset"},
               {}, "", "", fds[1]);
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    error_ = "Xvfb could not be started (is it installed? Debian: xvfb)";
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (wait_for(pid_, 0) >= 0) break;  // ended
      continue;
    }
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not report a display";
    ::kill(-pid_, SIGKILL);
    wait_for(pid_, 5000);
    pid_ = -1;
    return;
  }
  display_ = std::atoi(number.c_str());
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (wait_for(pid_, 5000) < 0) {
    ::kill(-pid_, SIGKILL);
    wait_for(pid_, 5000);
  }
}

std::optional<Geometry> parse_geometry(const std::string& line) {
  if (line.rfind("geometry ", 0) != 0) return std::nullopt;
  Geometry g;
  std::istringstream words(line.substr(9));
  for (std::string word; words >> word;) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    Rect* r = key == "at"           ? &g.at
              : key == "face"       ? &g.face
              : key == "start"      ? &g.start
              : key == "stop"       ? &g.stop
              : key == "progress"   ? &g.progress
              : key == "properties" ? &g.properties
                                    : nullptr;
    if (key == "window") {
      g.window = value;
    } else if (r != nullptr && !parse_rect(value, r)) {
      *r = Rect{};
    }
  }
  return g;
}

GuiProcess::~GuiProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_, 10000);
  }
}

bool GuiProcess::start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{std::string(QUENLO_BIN_DIR) + "/quenlo-gui", "--print-geometry"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment{"GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GTK_A11Y=none"};
  environment.insert(environment.end(), env.begin(), env.end());
  pid_ = spawn(argv, environment, dir_.file("out"), dir_.file("err"));
  status_ = -1;
  return pid_ > 0;
}

std::string GuiProcess::out() const { return slurp(dir_.file("out")); }
std::string GuiProcess::err() const { return slurp(dir_.file("err")); }

std::vector<std::string> GuiProcess::lines(const std::string& prefix) const {
  std::vector<std::string> found;
  std::istringstream text(out());
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

std::optional<Geometry> GuiProcess::wait_for_geometry(int timeout_ms) const {
  std::optional<Geometry> latest;
  support::wait_until(
      [&] {
        const std::vector<std::string> reports = lines("geometry ");
        if (reports.empty()) return false;
        latest = parse_geometry(reports.back());
        return latest && latest->face.width > 0 && latest->face.height > 0 &&
               latest->stop.width > 0;
      },
      timeout_ms);
  if (latest && latest->face.width > 0) return latest;
  return std::nullopt;
}

bool GuiProcess::wait_for_line(const std::string& prefix, int timeout_ms) const {
  return support::wait_until([&] { return !lines(prefix).empty(); }, timeout_ms);
}

int GuiProcess::wait(int timeout_ms) {
  if (status_ >= 0) return status_;
  if (pid_ <= 0) return -1;
  status_ = wait_for(pid_, timeout_ms);
  return status_;
}

bool GuiProcess::kill(int signal) { return pid_ > 0 && status_ < 0 && ::kill(pid_, signal) == 0; }

std::optional<Image> read_region(const std::string& path, const Rect& r, const std::string& dir) {
  const std::string raw = dir + "/region.rgb";
  const std::string geometry = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                               std::to_string(r.x) + "+" + std::to_string(r.y);
  const ToolResult t =
      run_tool({"convert", path, "-crop", geometry, "+repage", "-depth", "8", "rgb:" + raw});
  if (t.status != 0) return std::nullopt;
  Image image{r.width, r.height, {}};
  const std::string bytes = slurp(raw);
  if (bytes.size() != static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3) {
    return std::nullopt;
  }
  image.rgb.assign(bytes.begin(), bytes.end());
  return image;
}

std::optional<Image> read_image(const std::string& path, int width, int height,
                                const std::string& dir) {
  return read_region(path, Rect{0, 0, width, height}, dir);
}

}  // namespace gui_test
