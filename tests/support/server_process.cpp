#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/loopback.h"
#include "support/tools.h"

extern char** environ;

namespace support {

namespace {

// Attempts at a start: a port found free may be taken by another test before the server binds.
constexpr int kStartAttempts = 3;

// Keeps the end of a log, where a server that quit usually says why. A text of 5000 bytes is cut
// to start at offset 3000; one of 2000 or fewer comes back whole.
std::string tail(const std::string& text, std::size_t bytes = 2000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

}  // namespace

std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Added last, so that a match on the caller's own PATH wins. An ordinary user's PATH often lacks
  // these directories, though servers are installed there.
  path += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Empty entries are skipped, not taken as the current directory. With PATH unset the string
    // begins with ':', so the first pass finds start = end = 0 and moves on to 1.
    if (end > start) {
      const std::string candidate = path.substr(start, end - start) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// Gives 0 when no socket can be made. The probing socket is closed before the return, so that the
// server can bind the port; nothing holds it for the caller in between.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int port = bind_loopback(fd, -1);
  ::close(fd);
  return port;
}

// --- ServerProcess ---

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::start(const std::vector<std::string>& argv, int port,
                          const std::string& log_path, std::chrono::milliseconds timeout) {
  // One object holds at most one child, so a retry on the same object first ends whatever the last
  // start left.
  stop();
  error_.clear();
  port_ = port;
  if (argv.empty()) {
    error_ = "no program";
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these out in the order they were added: descriptor 1 must be the log before
  // 2 is made a copy of it. Input from /dev/null keeps the server off the test's own standard
  // input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // posix_spawn wants char* but leaves the strings alone. The pointers borrow from `argv`, which
  // outlives the call, and a null pointer ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // No PATH search is made here, so argv[0] has to be a path. The error number is the return
  // value, not errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looked at before dialling, so that a child that quit is reported at once and not after the
    // whole timeout. This wait reaps it, so pid_ must be cleared: the system may give the id to
    // another process, which stop() would then signal. The status shown is the raw wait status, in
    // which exit code 1 reads as 256.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = argv[0] + " exited before accepting (status " + std::to_string(status) +
               "); log:\n" + tail(read_file(log_path));
      return false;
    }
    // The connection is only proof that the server accepts; it is closed without a byte sent, so
    // the server sees a client that comes and goes.
    const int fd = dial("127.0.0.1", port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The log is read before the stop, so its end shows what the server was doing and not its
  // shutdown messages.
  error_ = argv[0] + " did not accept on port " + std::to_string(port) + "; log:\n" +
           tail(read_file(log_path));
  stop();
  return false;
}

void ServerProcess::stop(std::chrono::milliseconds grace) {
  // Guards the kill() calls: an id of 0 would signal the test's own process group, and -1 every
  // process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // With WNOHANG the result is 0 while the child runs. Its id (now reaped) or -1 (an error) ends
  // the loop, so polling leaves room to enforce the grace.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // With a grace of 0 this holds on the first pass, so SIGKILL follows SIGTERM at once unless
    // the child is already gone. The wait after it can block, since SIGKILL cannot be caught.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

// --- RealProxy ---

const char* RealProxy::program_name(Kind kind) {
  switch (kind) {
    case kTinyproxy: return "tinyproxy";
    case kSquid: return "squid";
    case kApache: return "apache2";
  }
  return "";
}

RealProxy::RealProxy(Kind kind) : kind_(kind), program_(tool_path(program_name(kind))) {
  if (program_.empty()) {
    error_ = missing_tool_message(program_name(kind));
    return;
  }
  for (int attempt = 0; attempt < kStartAttempts && !ok(); ++attempt) {
    const int port = free_port();
    if (kind_ == kTinyproxy) {
      start_tinyproxy(port);
    } else if (kind_ == kSquid) {
      start_squid(port);
    } else {
      start_apache(port);
    }
  }
}

RealProxy::RealProxy(Kind kind, const std::string& user, const std::string& password)
    : kind_(kind), program_(tool_path(program_name(kind))) {
  if (program_.empty()) {
    error_ = missing_tool_message(program_name(kind));
    return;
  }
  if (kind_ != kSquid) {
    error_ = std::string(program_name(kind)) + " is not set up to ask for credentials";
    return;
  }
  if (!prepare_squid_auth(user, password)) return;
  for (int attempt = 0; attempt < kStartAttempts && !ok(); ++attempt) start_squid(free_port());
}

bool RealProxy::prepare_squid_auth(const std::string& user, const std::string& password) {
  const std::string helper = tool_path("basic_ncsa_auth");
  const std::string htpasswd = tool_path("htpasswd");
  if (helper.empty() || htpasswd.empty()) {
    error_ = missing_tool_message(helper.empty() ? "basic_ncsa_auth" : "htpasswd");
    return false;
  }
  const std::string passwords = dir_.file("passwords");
  pid_t pid = -1;
  std::vector<std::string> args{htpasswd, "-b", "-c", passwords, user, password};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid, htpasswd.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    error_ = "cannot start " + htpasswd;
    return false;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = htpasswd + " did not make the password file (status " + std::to_string(status) + ")";
    return false;
  }
  ::chmod(passwords.c_str(), 0644);  // squid's helper may run as "nobody"
  access_lines_ = "auth_param basic program " + helper + " " + passwords +
                  "\n"
                  "auth_param basic realm quenlo-test\n"
                  "acl authenticated proxy_auth REQUIRED\n"
                  "http_access allow authenticated\n"
                  "http_access deny all\n";
  return true;
}

RealProxy::~RealProxy() {
  // The server is stopped here, before the members are destroyed, so the temp dir is removed only
  // once the server no longer uses it.
  if (kind_ != kSquid) {
    process_.stop();
    return;
  }
  // Squid takes two seconds over an orderly shutdown; a test proxy holds nothing worth that.
  // Killed, it leaves its shared memory segments behind, so they are removed here.
  process_.stop(std::chrono::milliseconds(0));
  // With an error code, a /dev/shm that cannot be opened gives an empty loop instead of an
  // exception out of a destructor.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    // rfind(..., 0) == 0 tests for a prefix. The dash matters: without it "quenlo4711x1" would
    // also match the segments of "quenlo4711x10". The name is empty when squid was never started,
    // and then nothing is removed.
    if (!service_.empty() && name.rfind(service_ + "-", 0) == 0) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

bool RealProxy::start_tinyproxy(int port) {
  // In the foreground (-d) as the current user; with no ConnectPort lines every port may be
  // tunnelled to.
  const std::string config = dir_.file("tinyproxy.conf");
  write_file(config, "Port " + std::to_string(port) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Timeout 60\n"
                         "MaxClients 64\n"
                         "Allow 127.0.0.1\n"
                         "DisableViaHeader Yes\n"
                         "LogLevel Info\n"
                         "LogFile \"" +
                         dir_.file("tinyproxy.log") +
                         "\"\n"
                         "PidFile \"" +
                         dir_.file("tinyproxy.pid") + "\"\n");
  if (process_.start({program_, "-d", "-c", config}, port, dir_.file("stdout.log"))) return true;
  // Tinyproxy logs to its own file, while process_.error() quotes only stdout.log, so the end of
  // both goes into the message.
  error_ = process_.error() + "\n" + tail(read_file(dir_.file("tinyproxy.log")));
  return false;
}

std::string RealProxy::access_log() const {
  return kind_ == kSquid ? read_file(dir_.file("access.log")) : std::string();
}

bool RealProxy::start_squid(int port) {
  // Squid will not run as root; as root it runs as "nobody", which must reach its files.
  std::string user_line;
  if (::geteuid() == 0) {
    ::chmod(dir_.path().c_str(), 0777);
    user_line = "cache_effective_user nobody\n";
  }
  // A service name of its own keeps its shared memory apart from other instances.
  static std::atomic<int> instance{0};
  // The process id tells apart test programs running at once, the counter the squids within one:
  // process 4711 names its first "quenlo4711x0", a retry "quenlo4711x1".
  service_ = "quenlo" + std::to_string(::getpid()) + "x" + std::to_string(instance.fetch_add(1));
  const std::string config = dir_.file("squid.conf");
  // With caching off, a response is never answered from an earlier one. access_lines_ is either
  // the open default or what prepare_squid_auth() left.
  write_file(config, "http_port 127.0.0.1:" + std::to_string(port) + "\n" + access_lines_ +
                         "cache deny all\n"
                         "cache_mem 0\n"
                         "memory_cache_shared off\n"
                         "pinger_enable off\n"
                         "netdb_filename none\n"
                         "cache_store_log none\n"
                         "logfile_rotate 0\n"
                         "shutdown_lifetime 0 seconds\n"
                         "pid_filename " +
                         dir_.file("squid.pid") +
                         "\n"
                         "cache_log " +
                         dir_.file("cache.log") +
                         "\n"
                         "access_log " +
                         dir_.file("access.log") +
                         "\n"
                         "coredump_dir " +
                         dir_.path() + "\n" + user_line);
  // -N keeps squid in the foreground as a single process, so the id ServerProcess holds is the
  // server itself and the destructor's kill reaches it.
  if (process_.start({program_, "-N", "-n", service_, "-f", config}, port,
                     dir_.file("stdout.log"))) {
    return true;
  }
  error_ = process_.error() + "\n" + tail(read_file(dir_.file("cache.log")));
  return false;
}

bool RealProxy::start_apache(int port) {
  // A forward proxy of its own: the modules it needs loaded by path, every file in the temp
  // dir, in the foreground; as root its children run as "nobody".
  const std::string modules = "/usr/lib/apache2/modules/";
  std::string user_lines;
  if (::geteuid() == 0) {
    ::chmod(dir_.path().c_str(), 0777);
    user_lines = "User nobody\nGroup nogroup\n";
  }
  const std::string config = dir_.file("apache2.conf");
  // The authz modules supply the Require line and the two proxy modules the tunnelling.
  // AllowCONNECT is opened to the full range because Apache otherwise tunnels only to a few fixed
  // ports, while tests listen on whatever port was free.
  write_file(config, "ServerRoot \"" + dir_.path() +
                         "\"\n"
                         "ServerName 127.0.0.1\n"
                         "Listen 127.0.0.1:" +
                         std::to_string(port) +
                         "\n"
                         "LoadModule mpm_event_module " +
                         modules +
                         "mod_mpm_event.so\n"
                         "LoadModule authz_core_module " +
                         modules +
                         "mod_authz_core.so\n"
                         "LoadModule authz_host_module " +
                         modules +
                         "mod_authz_host.so\n"
                         "LoadModule proxy_module " +
                         modules +
                         "mod_proxy.so\n"
                         "LoadModule proxy_connect_module " +
                         modules +
                         "mod_proxy_connect.so\n"
                         "DefaultRuntimeDir \"" +
                         dir_.path() +
                         "\"\n"
                         "PidFile \"" +
                         dir_.file("apache2.pid") +
                         "\"\n"
                         "ErrorLog \"" +
                         dir_.file("error.log") +
                         "\"\n"
                         "LogLevel warn\n"
                         "Timeout 60\n"
                         "ProxyRequests On\n"
                         "AllowCONNECT 1-65535\n"
                         "<Proxy \"*\">\n"
                         "  Require ip 127.0.0.1\n"
                         "</Proxy>\n" +
                         user_lines);
  // Without -DFOREGROUND Apache detaches and its first process exits, which start() could take for
  // a server that quit, and stop() would have no hold on the real one.
  if (process_.start({program_, "-f", config, "-DFOREGROUND"}, port, dir_.file("stdout.log"))) {
    return true;
  }
  error_ = process_.error() + "\n" + tail(read_file(dir_.file("error.log"))) +
           tail(read_file(dir_.file("stdout.log")));
  return false;
}

}  // namespace support
