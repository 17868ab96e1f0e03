// Which certificates a secure connection trusts without an extra CA file: the system's store as
// OpenSSL's defaults and SSL_CERT_FILE / SSL_CERT_DIR name it, its hashed directory looked up in
// place of the bundle file when it has hashed entries. Against a real nginx whose certificate is
// issued by a private CA, placed in the locations each case names.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "http/HttpSocket.h"
#include "platform/net/byte_stream.h"
#include "platform/testing/faults.h"
#include "support/temp_dir.h"
#include "support/tls_nginx.h"

namespace {

// Sets (or, for nullopt, unsets) an environment variable for a scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Replaces the store's built-in locations for a scope.
class ScopedDefaults {
 public:
  ScopedDefaults(const std::string& file, const std::string& dir) {
    platform::testing::set_system_trust_paths(file, dir);
  }
  ~ScopedDefaults() { platform::testing::set_system_trust_paths("", ""); }
  ScopedDefaults(const ScopedDefaults&) = delete;
  ScopedDefaults& operator=(const ScopedDefaults&) = delete;
};

// The name OpenSSL's directory lookup finds the certificate in `pem` under ("1a2b3c4d.0").
std::string hashed_name(const std::string& pem) {
  FILE* file = std::fopen(pem.c_str(), "r");
  if (file == nullptr) return "";
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (certificate == nullptr) return "";
  char name[16];
  std::snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(certificate));
  X509_free(certificate);
  return name;
}

// The client's verdict on the nginx's good certificate: "" when verified, else the detail.
std::string verdict(const support::TlsNginx& nginx) {
  CHttpSocket socket;
  socket.m_bSecure = TRUE;
  if (socket.Create() != 1) return "cannot create";
  if (socket.Connect("localhost", nginx.https_port(), "localhost", nginx.https_port()) == 1) {
    return socket.GetErrorDetail();
  }
  return socket.GetErrorDetail().empty() ? "refused" : socket.GetErrorDetail();
}

TEST(TrustStore, TrustsWhatTheSystemStoreAndTheEnvironmentName) {
  support::TempDir www;
  support::TlsNginx nginx(www.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  support::TempDir dirs;
  // Holds the CA's certificate only under a plain name: a directory without hashed entries.
  const std::string plain = dirs.file("plain");
  ASSERT_EQ(::mkdir(plain.c_str(), 0700), 0);
  support::write_file(plain + "/ca.pem", support::read_file(nginx.ca_file()));
  // Hashed, but holding only a certificate that issues nothing: the CA is not in it.
  const std::string unrelated = dirs.file("unrelated");
  ASSERT_EQ(::mkdir(unrelated.c_str(), 0700), 0);
  const std::string leaf_name = hashed_name(nginx.server_certificate());
  ASSERT_FALSE(leaf_name.empty());
  support::write_file(unrelated + "/" + leaf_name, support::read_file(nginx.server_certificate()));
  const std::string missing = dirs.file("missing.pem");

  const std::string untrusted = "certificate verify failed: unable to get local issuer certificate";
  const std::optional<std::string> unset;
  const struct {
    const char* name;
    std::optional<std::string> cert_file;  // SSL_CERT_FILE
    std::optional<std::string> cert_dir;   // SSL_CERT_DIR
    std::string default_file;              // the built-in bundle; "" OpenSSL's own
    std::string default_dir;               // the built-in directory; "" OpenSSL's own
    std::string detail;                    // "" verified
  } cases[] = {
      {"the system's own store refuses a private CA", unset, unset, "", "", untrusted},
      {"SSL_CERT_DIR holding the CA under its hash", unset, nginx.ca_directory(), "", "", ""},
      {"SSL_CERT_FILE naming the CA", nginx.ca_file(), unset, "", "", ""},
      {"SSL_CERT_FILE naming a missing file", missing, unset, "", "", untrusted},
      {"SSL_CERT_FILE naming the built-in bundle, whose hashed directory stands in",
       nginx.ca_file(), unset, nginx.ca_file(), unrelated, untrusted},
      {"SSL_CERT_FILE naming the built-in bundle, whose directory has no hashed entries",
       nginx.ca_file(), unset, nginx.ca_file(), plain, ""},
      {"a hashed built-in directory is looked up", unset, unset, missing, nginx.ca_directory(), ""},
      {"a hashed built-in directory stands in for the bundle", unset, unset, nginx.ca_file(),
       unrelated, untrusted},
      {"a built-in directory without hashed entries: the bundle is read", unset, unset,
       nginx.ca_file(), plain, ""},
      {"a built-in directory that does not exist: the bundle is read", unset, unset,
       nginx.ca_file(), dirs.file("none"), ""},
      {"SSL_CERT_DIR adds to the built-in bundle", unset, unrelated, nginx.ca_file(), plain, ""},
      {"SSL_CERT_DIR adds to the hashed built-in directory", unset, unrelated, missing,
       nginx.ca_directory(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    ScopedDefaults defaults(c.default_file, c.default_dir);
    EXPECT_EQ(verdict(nginx), c.detail);
  }
}

}  // namespace
