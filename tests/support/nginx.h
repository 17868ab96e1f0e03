// A real nginx serving a directory on 127.0.0.1, for tests of whole downloads against a normal
// server (ranges, sizes, throughput).
//
//   support::TempDir files;
//   support::write_file(files.file("big.bin"), support::pattern_bytes(8 << 20));
//   START_NGINX(nginx, files.path());                      // or (nginx, files.path(), "512k")
//   ... download nginx.url("/big.bin") ...
//
// It runs as the current user in the foreground, one process, with its config, pid, logs and
// temp paths in a temp dir of its own; the destructor stops it. Used by the thread that made it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace support {

// The config of an nginx that runs as one process in the foreground (no master, so no switch
// to another user) with every path it writes (pid, logs, temp files) in `dir`: requests are
// logged in `log_format` (nginx syntax) to dir/access.log; `servers` are the server blocks.
std::string nginx_config(const std::string& dir, const std::string& log_format,
                         const std::string& servers);
// Writes `config` as nginx.conf in `dir` and starts `program` on it, ready once `port` accepts.
// False with *error set to why (nginx's error log included) when it does not start.
bool start_nginx(ServerProcess& process, const std::string& program, const TempDir& dir,
                 const std::string& config, int port, std::string* error);

class Nginx {
 public:
  // Serves the files below `root`. `limit_rate` (nginx syntax, e.g. "256k") caps the rate of
  // every connection; empty for none. `limit_rate_after` (e.g. "384m"), when given, lets each
  // answer's first bytes go uncapped. `connection_limit` > 0 serves at most that many
  // connections of one client at once (limit_conn; the others get 503). `directives` (e.g.
  // "max_ranges 0;") go into the server block as they are.
  explicit Nginx(const std::string& root, const std::string& limit_rate = {},
                 const std::string& limit_rate_after = {}, int connection_limit = 0,
                 const std::string& directives = {});
  ~Nginx();

  // Running and accepting; false when nginx is missing or did not start (see error()).
  bool ok() const { return process_.running(); }
  const std::string& error() const { return error_; }
  int port() const { return process_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  // The access log so far: one line per request with its Range field, status and body bytes
  // sent.
  std::string access_log() const;
  // The body bytes sent for every request logged so far.
  std::int64_t body_bytes_sent() const;

 private:
  std::string program_;
  TempDir dir_;
  ServerProcess process_;
  std::string error_;
};

}  // namespace support

// Declares support::Nginx `name` with the constructor's arguments in a test body: the test fails
// when nginx is missing or does not start.
#define START_NGINX(name, ...)      \
  support::Nginx name(__VA_ARGS__); \
  ASSERT_TRUE(name.ok()) << name.error()
