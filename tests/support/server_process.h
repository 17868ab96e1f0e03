// Real server programs (proxies, web servers) run by a test on loopback: started with a config
// in the test's temp dir, on a free port, waited for until they accept, stopped at teardown.
//
//   support::RealProxy squid(support::RealProxy::kSquid);
//   ASSERT_TRUE(squid.ok()) << squid.error();     // names a missing program and its package
//   ... connect through 127.0.0.1:squid.port() ...
//
// Objects are used by the thread that made them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace support {

// The full path of program `name` on PATH, /usr/local/sbin, /usr/sbin or /sbin; empty when it
// is not installed. Tests ask tool_path (support/tools.h), which knows each program's package.
std::string find_program(const std::string& name);

// A loopback TCP port that was free a moment ago.
int free_port();

// One child process running a server.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();  // stop()
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `argv` (argv[0] a path) with standard output and error appended to `log_path`, and
  // waits until 127.0.0.1:`port` accepts a connection. False (see error()) when it cannot be
  // started, exits first, or does not accept within `timeout`; the process is then stopped.
  bool start(const std::vector<std::string>& argv, int port, const std::string& log_path,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // SIGTERM, then SIGKILL after `grace`; returns when the process is gone. Harmless when none.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// tinyproxy, squid or Apache (mod_proxy_connect) as an HTTP proxy on 127.0.0.1 that allows
// CONNECT to any port, with its config, pid and log files in a temp dir of its own. Started by
// the constructor.
class RealProxy {
 public:
  enum Kind { kTinyproxy, kSquid, kApache };

  explicit RealProxy(Kind kind);
  // squid that lets only `user` with `password` through, by Basic authentication
  // (basic_ncsa_auth with a password file made by htpasswd). Not ok() when squid, the helper or
  // htpasswd is missing, or for another kind.
  RealProxy(Kind kind, const std::string& user, const std::string& password);
  ~RealProxy();

  static const char* program_name(Kind kind);

  // Running and accepting; false when a program it needs is missing or it did not start.
  bool ok() const { return process_.running(); }
  // Why it did not start: the missing program and its package, or the end of its logs.
  const std::string& error() const { return error_; }
  int port() const { return process_.port(); }
  // squid's access log as it stands (a line for each request once it has ended); empty for the
  // other kinds.
  std::string access_log() const;

 private:
  bool start_tinyproxy(int port);
  bool start_squid(int port);
  // The squid lines that demand Basic authentication; false when it cannot be set up.
  bool prepare_squid_auth(const std::string& user, const std::string& password);
  bool start_apache(int port);

  Kind kind_;
  std::string program_;
  std::string service_;  // squid's service name, which prefixes its shared memory segments
  TempDir dir_;
  ServerProcess process_;
  std::string error_;
  std::string access_lines_ = "http_access allow all\n";  // squid's
};

}  // namespace support
