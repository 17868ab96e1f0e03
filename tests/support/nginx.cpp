#include "support/nginx.h"

#include <cstdlib>
#include <sstream>

#include "support/tools.h"

namespace support {

namespace {
constexpr int kStartAttempts = 3;
}  // namespace

std::string nginx_config(const std::string& dir, const std::string& log_format,
                         const std::string& servers) {
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " +
         dir + "/nginx.pid;\nerror_log " + dir +
         "/error.log warn;\n"
         "events { worker_connections 512; }\n"
         "http {\n"
         "  default_type application/octet-stream;\n"
         "  log_format main '" +
         log_format + "';\n  access_log " + dir + "/access.log main;\n" +
         "  client_body_temp_path " + dir + "/client_body;\n  proxy_temp_path " + dir +
         "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir +
         "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n" + servers + "}\n";
}

bool start_nginx(ServerProcess& process, const std::string& program, const TempDir& dir,
                 const std::string& config, int port, std::string* error) {
  write_file(dir.file("nginx.conf"), config);
  if (process.start(
          {program, "-p", dir.path(), "-e", dir.file("error.log"), "-c", dir.file("nginx.conf")},
          port, dir.file("stdout.log"))) {
    error->clear();
    return true;
  }
  *error = process.error() + "\n" + read_file(dir.file("error.log"));
  return false;
}

Nginx::Nginx(const std::string& root, const std::string& limit_rate,
             const std::string& limit_rate_after, int connection_limit,
             const std::string& directives)
    : program_(tool_path("nginx")) {
  if (program_.empty()) {
    error_ = missing_tool_message("nginx");
    return;
  }
  for (int attempt = 0; attempt < kStartAttempts && !ok(); ++attempt) {
    const int port = free_port();
    const std::string zone =
        connection_limit > 0 ? "  limit_conn_zone $binary_remote_addr zone=addr:1m;\n" : "";
    const std::string limit =
        connection_limit > 0 ? "    limit_conn addr " + std::to_string(connection_limit) + ";\n"
                             : "";
    const std::string servers =
        zone +
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(port) + ";\n    root " + root + ";\n" + limit +
        (limit_rate.empty() ? std::string() : "    limit_rate " + limit_rate + ";\n") +
        (limit_rate_after.empty() ? std::string()
                                  : "    limit_rate_after " + limit_rate_after + ";\n") +
        (directives.empty() ? std::string() : "    " + directives + "\n") + "  }\n";
    const std::string config =
        nginx_config(dir_.path(), "$request \"$http_range\" $status $body_bytes_sent", servers);
    if (start_nginx(process_, program_, dir_, config, port, &error_)) return;
  }
}

Nginx::~Nginx() { process_.stop(); }

std::string Nginx::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::string Nginx::access_log() const { return read_file(dir_.file("access.log")); }

std::int64_t Nginx::body_bytes_sent() const {
  std::istringstream lines(access_log());
  std::int64_t total = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) total += std::atoll(line.c_str() + space + 1);
  }
  return total;
}

}  // namespace support
