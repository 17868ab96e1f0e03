#include "support/tls_nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support/nginx.h"
#include "support/tools.h"

extern char** environ;

namespace support {

namespace {

constexpr int kStartAttempts = 3;

// Splits a command line on spaces; the arguments here hold no spaces of their own.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    // Several spaces in a row give no empty words: "a  b" becomes "a" and "b".
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The port is left 0, so the system picks one. An IPv6 socket can often be made where ::1 is not
  // configured; the bind is what shows that.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TlsNginx::TlsNginx(const std::string& root, bool ipv6)
    : nginx_(tool_path("nginx")), openssl_(tool_path("openssl")) {
  if (nginx_.empty() || openssl_.empty()) {
    error_ = missing_tool_message(nginx_.empty() ? "nginx" : "openssl");
    return;
  }
  if (!make_certificates()) return;
  for (int attempt = 0; attempt < kStartAttempts && !ok(); ++attempt) {
    for (int& port : ports_) port = free_port();
    const auto listen = [&](int port, const char* extra) {
      std::string lines = "    listen 127.0.0.1:" + std::to_string(port) + extra + ";\n";
      if (ipv6) lines += "    listen [::1]:" + std::to_string(port) + extra + ";\n";
      return lines;
    };
    const auto tls_server = [&](int port, const std::string& cert, const std::string& more) {
      return "  server {\n" + listen(port, " ssl") + "    ssl_certificate " + dir_.file(cert) +
             ".pem;\n    ssl_certificate_key " + dir_.file(cert) + ".key;\n" +
             "    ssl_protocols TLSv1.2 TLSv1.3;\n    root " + root + ";\n" + more + "  }\n";
    };
    const std::string servers =
        tls_server(https_port(), "server",
                   "    location /to-http/ { rewrite ^/to-http/(.*)$ http://127.0.0.1:" +
                       std::to_string(http_port()) + "/$1 permanent; }\n") +
        tls_server(other_port(), "other", "") + tls_server(expired_port(), "expired", "") +
        "  server {\n" + listen(http_port(), "") + "    root " + root + ";\n" +
        "    location /to-https/ { rewrite ^/to-https/(.*)$ https://localhost:" +
        std::to_string(https_port()) + "/$1 permanent; }\n" + "  }\n";
    const std::string config = nginx_config(
        dir_.path(), "$server_port $http_host $request \"$http_range\" $status $body_bytes_sent",
        servers);
    if (start_nginx(process_, nginx_, dir_, config, http_port(), &error_)) return;
  }
}

TlsNginx::~TlsNginx() { process_.stop(); }

// `args` is split on spaces with no quoting, so file paths, the temp dir's included, and subjects
// must hold none.
bool TlsNginx::run_openssl(const std::string& args) {
  std::vector<std::string> argv{openssl_};
  for (std::string& word : split(args)) argv.push_back(std::move(word));
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir_.file("openssl.log");
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, openssl_.c_str(), &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: the child is waited for only if it was spawned, and `status` is read only
  // once the wait has filled it in.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    error_ = "openssl " + args + " failed:\n" + read_file(log);
    return false;
  }
  return true;
}

bool TlsNginx::make_certificates() {
  const auto f = [&](const std::string& name) { return dir_.file(name); };
  // -nodes leaves the keys unencrypted, so neither openssl nor nginx asks for a passphrase.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // The CA comes first, as its key signs all the others.
  if (!run_openssl("req -x509 " + key + " -keyout " + f("ca.key") + " -out " + f("ca.pem") +
                   " -days 2 -subj /CN=Quenlo-Test-CA")) {
    return false;
  }
  // "expired" differs from "server" only in its days: -1 puts the end of validity a day before the
  // signing, so a client that rejects it does so for the date and not for the name or issuer.
  const struct {
    const char* name;
    const char* subject;
    const char* alt_names;
    const char* days;
  } certs[] = {
      {"server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", "2"},
      {"other", "/CN=other.test", "DNS:other.test", "2"},
      {"expired", "/CN=localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", "-1"},
  };
  for (const auto& c : certs) {
    const std::string name = c.name;
    // The alternative names are added at signing, through -extfile, and not carried in the
    // request. The serial file made by -CAcreateserial gives the certificates different serial
    // numbers.
    write_file(f(name + ".ext"), std::string("subjectAltName=") + c.alt_names + "\n");
    if (!run_openssl("req " + key + " -keyout " + f(name + ".key") + " -out " + f(name + ".csr") +
                     " -subj " + c.subject) ||
        !run_openssl("x509 -req -in " + f(name + ".csr") + " -CA " + f("ca.pem") + " -CAkey " +
                     f("ca.key") + " -CAcreateserial -days " + c.days + " -extfile " +
                     f(name + ".ext") + " -out " + f(name + ".pem"))) {
      return false;
    }
  }
  // The CA alone in a directory, linked under its subject's hash as a system store holds it.
  if (::mkdir(f("ca-dir").c_str(), 0700) != 0) return false;
  write_file(f("ca-dir/ca.pem"), read_file(f("ca.pem")));
  // OpenSSL looks in such a directory by hash name only, so without this link the CA would not be
  // found there.
  return run_openssl("rehash " + f("ca-dir"));
}

std::string TlsNginx::https_url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(https_port()) + path;
}

std::string TlsNginx::http_url(const std::string& path, const std::string& host) const {
  return "http://" + host + ":" + std::to_string(http_port()) + path;
}

// Read anew at each call. Nginx logs a request when it has finished with it, so a line may appear
// slightly after the client has its response.
std::string TlsNginx::access_log() const { return read_file(dir_.file("access.log")); }

}  // namespace support
