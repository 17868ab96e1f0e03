// A real nginx serving a directory over https (and plain http) on loopback, with certificates
// made at test time by the openssl command: a private CA, a server certificate for localhost,
// 127.0.0.1 and ::1, one for another name (other.test) and an expired one for localhost.
//
//   support::TempDir files;
//   support::TlsNginx nginx(files.path());           // or TlsNginx(files.path(), true) for [::1]
//   ASSERT_TRUE(nginx.ok()) << nginx.error();        // or START_TLS_NGINX(nginx, files.path())
//   ... download nginx.https_url("/big.bin") trusting nginx.ca_file() ...
//
// Ports, one server each on 127.0.0.1 (and [::1] when asked):
//   https_port()   the good certificate; /to-http/X redirects to http_port()'s /X
//   other_port()   the certificate for other.test
//   expired_port() the expired certificate
//   http_port()    plain http; /to-https/X redirects to https://localhost:https_port()/X
// The access log names each request's port, Host field, Range field and status.
//
// Runs as the current user in the foreground, its files in a temp dir of its own; the
// destructor stops it. Used by the thread that made it.
#pragma once

#include <string>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace support {

// True when this machine can listen and connect on [::1].
bool ipv6_loopback_available();

class TlsNginx {
 public:
  explicit TlsNginx(const std::string& root, bool ipv6 = false);
  ~TlsNginx();

  // Running and accepting; false when nginx or openssl is missing (error() names it and its
  // package) or the server did not start.
  bool ok() const { return process_.running(); }
  const std::string& error() const { return error_; }

  int https_port() const { return ports_[0]; }
  int other_port() const { return ports_[1]; }
  int expired_port() const { return ports_[2]; }
  int http_port() const { return ports_[3]; }

  // "https://localhost:<https_port>" + path; `host` may be "127.0.0.1" or "[::1]".
  std::string https_url(const std::string& path, const std::string& host = "localhost") const;
  // "http://127.0.0.1:<http_port>" + path.
  std::string http_url(const std::string& path, const std::string& host = "127.0.0.1") const;

  // The private CA's certificate (PEM), trusted by nobody unless told.
  std::string ca_file() const { return dir_.file("ca.pem"); }
  // A directory holding that CA's certificate under its subject's hash ("1a2b3c4d.0"), made by
  // `openssl rehash`, as SSL_CERT_DIR names one.
  std::string ca_directory() const { return dir_.file("ca-dir"); }
  // The good certificate (PEM, issued by the CA for localhost, 127.0.0.1 and ::1) and its key,
  // for a scripted TLS server of a test's own.
  std::string server_certificate() const { return dir_.file("server.pem"); }
  std::string server_key() const { return dir_.file("server.key"); }

  // The access log so far: "port host request range status bytes" per line.
  std::string access_log() const;

 private:
  bool make_certificates();
  bool run_openssl(const std::string& args);

  std::string nginx_;
  std::string openssl_;
  TempDir dir_;
  ServerProcess process_;
  int ports_[4] = {};
  std::string error_;
};

}  // namespace support

// Declares support::TlsNginx `name` with the constructor's arguments in a test body: the test
// fails when nginx or openssl is missing or the server does not start.
#define START_TLS_NGINX(name, ...)     \
  support::TlsNginx name(__VA_ARGS__); \
  ASSERT_TRUE(name.ok()) << name.error()
