#include "support/nginx.h"

namespace support {

namespace {
constexpr int kStartAttempts = 3;
}  // namespace

Nginx::Nginx(const std::string& root, const std::string& limit_rate)
    : program_(find_program("nginx")) {
  if (!installed()) return;
  const std::string dir = dir_.path();
  for (int attempt = 0; attempt < kStartAttempts && !ok(); ++attempt) {
    const int port = free_port();
    // One process in the foreground: no master, so no switch to another user, and every path
    // nginx writes (pid, logs, temp files) lies in the temp dir.
    const std::string config =
        "daemon off;\n"
        "master_process off;\n"
        "worker_processes 1;\n"
        "pid " +
        dir +
        "/nginx.pid;\n"
        "error_log " +
        dir +
        "/error.log warn;\n"
        "events { worker_connections 512; }\n"
        "http {\n"
        "  default_type application/octet-stream;\n"
        "  log_format ranges '$request \"$http_range\" $status $body_bytes_sent';\n"
        "  access_log " +
        dir +
        "/access.log ranges;\n"
        "  client_body_temp_path " +
        dir +
        "/client_body;\n"
        "  proxy_temp_path " +
        dir +
        "/proxy;\n"
        "  fastcgi_temp_path " +
        dir +
        "/fastcgi;\n"
        "  uwsgi_temp_path " +
        dir +
        "/uwsgi;\n"
        "  scgi_temp_path " +
        dir +
        "/scgi;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(port) +
        ";\n"
        "    root " +
        root + ";\n" +
        (limit_rate.empty() ? std::string() : "    limit_rate " + limit_rate + ";\n") +
        "  }\n"
        "}\n";
    write_file(dir_.file("nginx.conf"), config);
    if (process_.start(
            {program_, "-p", dir, "-e", dir + "/error.log", "-c", dir_.file("nginx.conf")}, port,
            dir_.file("stdout.log"))) {
      error_.clear();
      return;
    }
    error_ = process_.error() + "\n" + read_file(dir_.file("error.log"));
  }
}

Nginx::~Nginx() { process_.stop(); }

std::string Nginx::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::string Nginx::access_log() const { return read_file(dir_.file("access.log")); }

}  // namespace support
