#include "platform/net/byte_stream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/net/openssl_loader.h"
#include "platform/os/mutex.h"
#include "platform/testing/faults.h"

namespace platform QUENLO_PLATFORM_API {

// The TLS layer's transport: OpenSSL reads and writes through the stream's TcpSocket, so sends
// keep MSG_NOSIGNAL and abort() wakes a handshake or read like any other receive.
struct QUENLO_PLATFORM_LOCAL ByteStreamTransport {
  static int write(BIO* bio, const char* data, int size) {
    auto* stream = static_cast<ByteStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    return stream->socket_.send_all(data, static_cast<std::size_t>(size)) ? size : -1;
  }

  static int read(BIO* bio, char* buffer, int size) {
    auto* stream = static_cast<ByteStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    const auto wanted = static_cast<std::size_t>(size);
    const long got = stream->gather_ ? stream->socket_.receive_available(buffer, wanted)
                                     : stream->socket_.receive(buffer, wanted);
    if (got == -2) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (got == 0) stream->ended_ = true;
    return static_cast<int>(got);
  }

  // The end of the connection is told to OpenSSL (BIO_CTRL_EOF), so that one without the
  // server's close_notify fails as the cut it may be, with its own reason.
  static long control(BIO* bio, int command, long, void*) {
    if (command == BIO_CTRL_FLUSH) return 1;
    if (command == BIO_CTRL_EOF) return static_cast<ByteStream*>(BIO_get_data(bio))->ended_;
    return 0;
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quenlo socket");
      if (m != nullptr) {
        BIO_meth_set_write(m, write);
        BIO_meth_set_read(m, read);
        BIO_meth_set_ctrl(m, control);
        BIO_meth_set_create(m, create);
      }
      return m;
    }();
    return made;
  }
};

namespace {

// A context per set of trusted certificates: loading the system's store costs milliseconds, and
// every segment's connection needs one. Kept for the process's life.
struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
int remember_server_names(int preverified, X509_STORE_CTX* store);

Mutex g_contexts_lock;
std::map<std::string, std::unique_ptr<SSL_CTX, ContextDeleter>> g_contexts
    GUARDED_BY(g_contexts_lock);

std::string last_ssl_error() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return {};
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

// The built-in locations of the system's store as tests replace them; empty: OpenSSL's own.
std::string g_test_default_file GUARDED_BY(g_contexts_lock);
std::string g_test_default_dir GUARDED_BY(g_contexts_lock);

// Where the system's trust store is, as OpenSSL's defaults and the environment name it.
struct TrustPaths {
  bool file_set = false;  // the environment names a file (SSL_CERT_FILE), maybe empty
  std::string file;
  bool dir_set = false;  // the environment names directories (SSL_CERT_DIR, ':' between)
  std::string dir;
  std::string default_file;  // the bundle of every trusted certificate
  std::string default_dir;   // the same certificates, one a file under its subject's hash

  std::string key() const {
    return (file_set ? "=" + file : "") + '\n' + (dir_set ? "=" + dir : "") + '\n' + default_file +
           '\n' + default_dir;
  }
};

TrustPaths trust_paths() REQUIRES(g_contexts_lock) {
  TrustPaths paths;
  // secure_getenv, as OpenSSL reads these: a set-id program ignores them.
  if (const char* file = secure_getenv(X509_get_default_cert_file_env())) {
    paths.file_set = true;
    paths.file = file;
  }
  if (const char* dir = secure_getenv(X509_get_default_cert_dir_env())) {
    paths.dir_set = true;
    paths.dir = dir;
  }
  paths.default_file =
      !g_test_default_file.empty() ? g_test_default_file : X509_get_default_cert_file();
  paths.default_dir =
      !g_test_default_dir.empty() ? g_test_default_dir : X509_get_default_cert_dir();
  return paths;
}

// True when `dir` holds a certificate under its subject's hash ("1a2b3c4d.0"), as OpenSSL's
// directory lookup finds them.
bool has_hashed_certificates(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    int i = 0;
    while (i < 8 && std::isxdigit(static_cast<unsigned char>(name[i])) != 0) ++i;
    if (i != 8 || name[8] != '.' || name[9] == '\0') continue;
    found = true;
    for (const char* c = name + 9; *c != '\0'; ++c) {
      if (std::isdigit(static_cast<unsigned char>(*c)) == 0) found = false;
    }
  }
  ::closedir(listing);
  return found;
}

// True when `a` and `b` name one existing file, through links or not.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Makes `context` trust the system's store, at the cost of what a verification needs: a
// directory is looked up one certificate at a time, as a chain asks for its issuer, while a
// bundle file is parsed whole (tens of milliseconds for a system's). So the trusted set is
// OpenSSL's default one (SSL_CERT_FILE or the built-in bundle, and SSL_CERT_DIR or the built-in
// directory), except that the built-in directory stands in for the built-in bundle, which holds
// the same certificates, whenever it has hashed entries (also when SSL_CERT_FILE names that
// bundle); a system without them reads the bundle.
// A location that does not exist is no failure, as it is not for OpenSSL's defaults.
void trust_system_store(SSL_CTX* context, const TrustPaths& paths) {
  bool default_dir_added = false;
  // SSL_CERT_FILE naming the built-in bundle itself (as many images set it) is that bundle.
  if (paths.file_set && !same_file(paths.file, paths.default_file)) {
    SSL_CTX_load_verify_locations(context, paths.file.c_str(), nullptr);
  } else if (has_hashed_certificates(paths.default_dir)) {
    SSL_CTX_load_verify_locations(context, nullptr, paths.default_dir.c_str());
    default_dir_added = true;
  } else {
    SSL_CTX_load_verify_locations(context, paths.default_file.c_str(), nullptr);
  }
  if (paths.dir_set) {
    SSL_CTX_load_verify_locations(context, nullptr, paths.dir.c_str());
  } else if (!default_dir_added) {
    SSL_CTX_load_verify_locations(context, nullptr, paths.default_dir.c_str());
  }
  ERR_clear_error();
}

// The context trusting the system's store and `ca_file`; null with `detail` set when it cannot
// be made. Any thread.
SSL_CTX* context_for(const std::string& ca_file, std::string& detail) {
  // libssl is loaded by the first use of TLS, which a plain http download never pays; so are
  // reading the system's OpenSSL configuration and setting up the TLS library.
  std::string why;
  if (!load_openssl(OpenSslLibrary::ssl, &why)) {
    detail = "TLS unavailable: " + why;
    return nullptr;
  }
  static const bool ready = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  if (!ready) {
    detail = "TLS unavailable: " + last_ssl_error();
    return nullptr;
  }
  MutexLock lock(g_contexts_lock);
  const TrustPaths paths = trust_paths();
  const std::string key = ca_file + '\n' + paths.key();
  const auto found = g_contexts.find(key);
  if (found != g_contexts.end()) return found->second.get();

  std::unique_ptr<SSL_CTX, ContextDeleter> context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    detail = "TLS unavailable: " + last_ssl_error();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, remember_server_names);
  // Read ahead into OpenSSL's own buffer of about one record: a larger one takes more per receive
  // from the socket, but OpenSSL then moves the unread rest to the buffer's start before every
  // record, which costs what the fewer receives save.
  SSL_CTX_set_read_ahead(context.get(), 1);
  SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY);
  trust_system_store(context.get(), paths);
  if (!ca_file.empty() &&
      SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr) != 1) {
    detail = "cannot use CA file " + ca_file + ": " + last_ssl_error();
    return nullptr;
  }
  SSL_CTX* const made = context.get();
  g_contexts.emplace(key, std::move(context));
  return made;
}

// The names a certificate is for: its DNS and IP subject alternative names, else its common
// name; comma separated.
std::string certificate_names(X509* certificate) {
  std::string names;
  const auto add = [&](const std::string& name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  auto* general = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (general != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
      if (name->type == GEN_DNS) {
        const ASN1_STRING* text = name->d.dNSName;
        add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                        static_cast<std::size_t>(ASN1_STRING_length(text))));
      } else if (name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* bytes = name->d.iPAddress;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = ASN1_STRING_length(bytes) == 16 ? AF_INET6 : AF_INET;
        if (::inet_ntop(family, ASN1_STRING_get0_data(bytes), text, sizeof(text)) != nullptr) {
          add(text);
        }
      }
    }
    GENERAL_NAMES_free(general);
  }
  if (names.empty()) {
    char common[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common,
                                  sizeof(common)) > 0) {
      add(common);
    }
  }
  return names.empty() ? "no name" : names;
}

// Keeps the names of the server's own certificate while the chain is verified: once a
// handshake has failed, the certificate itself is no longer at hand.
int remember_server_names(int preverified, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* names = ssl != nullptr ? static_cast<std::string*>(SSL_get_app_data(ssl)) : nullptr;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (names != nullptr && certificate != nullptr) *names = certificate_names(certificate);
  }
  return preverified;
}

bool is_ip_literal(const std::string& host) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

void testing::set_system_trust_paths(const std::string& file, const std::string& dir) {
  MutexLock lock(g_contexts_lock);
  g_test_default_file = file;
  g_test_default_dir = dir;
}

ByteStream::~ByteStream() { close(); }

bool ByteStream::create() {
  close();
  return socket_.create();
}

bool ByteStream::connect(const std::string& host, int port) {
  detail_.clear();
  return socket_.connect(host, port);
}

bool ByteStream::start_tls(const std::string& host_text, const std::string& ca_file) {
  detail_.clear();
  if (ssl_ != nullptr || aborted()) return false;
  std::string host = host_text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  SSL_CTX* context = context_for(ca_file, detail_);
  if (context == nullptr) return false;
  BIO_METHOD* method = ByteStreamTransport::method();
  ssl_ = SSL_new(context);
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    detail_ = "TLS unavailable: " + last_ssl_error();
    close();
    return false;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  std::string server_names = "no name";
  SSL_set_app_data(ssl_, &server_names);

  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    // The server name indication (what SSL_set_tlsext_host_name expands to).
    SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
    SSL_set1_host(ssl_, host.c_str());
  }

  const int result = SSL_connect(ssl_);
  SSL_set_app_data(ssl_, nullptr);
  if (result == 1 && !aborted()) return true;

  const long verify = SSL_get_verify_result(ssl_);
  if (aborted()) {
    detail_ = "TLS handshake aborted";
  } else if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    detail_ = "host name mismatch: " + server_names + " (URL host " + host + ")";
  } else if (verify != X509_V_OK) {
    detail_ = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  } else {
    const int error = SSL_get_error(ssl_, result);
    std::string reason = ended_ ? "" : last_ssl_error();
    if (reason.empty()) {
      reason = error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)
                   ? "timed out"
                   : "connection closed by the server";
    }
    detail_ = "TLS handshake failed: " + reason;
  }
  ERR_clear_error();
  SSL_free(ssl_);
  ssl_ = nullptr;
  return false;
}

bool ByteStream::send_all(const void* data, std::size_t size) {
  if (ssl_ == nullptr) return socket_.send_all(data, size);
  if (aborted()) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, bytes, size, &written) != 1) {
      ERR_clear_error();
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

long ByteStream::receive(void* buffer, std::size_t size) {
  if (ssl_ == nullptr) return socket_.receive(buffer, size);
  return tls_read(buffer, size, false);
}

long ByteStream::peek(void* buffer, std::size_t size) {
  if (ssl_ == nullptr) return socket_.peek(buffer, size);
  return tls_read(buffer, size, true);
}

bool ByteStream::wait_readable(std::uint32_t ms) {
  if (ssl_ != nullptr && record_ready()) return true;
  return socket_.wait_readable(ms);
}

bool ByteStream::record_ready() {
  if (SSL_pending(ssl_) > 0) return true;
  // Reading ahead may have taken whole records from the socket that are not decrypted yet:
  // the socket then looks empty although a receive would not wait.
  if (SSL_has_pending(ssl_) != 1 || aborted()) return false;
  char byte = 0;
  std::size_t got = 0;
  gather_ = true;
  const int result = SSL_peek_ex(ssl_, &byte, 1, &got);
  gather_ = false;
  if (result == 1) return true;
  return hold_failure(result) != SSL_ERROR_WANT_READ;
}

int ByteStream::hold_failure(int result) {
  const int error = SSL_get_error(ssl_, result);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) {
    const std::string reason = last_ssl_error();
    if (!reason.empty()) held_failure_ = reason;
  }
  ERR_clear_error();
  return error;
}

long ByteStream::tls_read(void* buffer, std::size_t size, bool peek) {
  detail_.clear();
  if (aborted() || size == 0) return -1;
  std::size_t got = 0;
  const int result =
      peek ? SSL_peek_ex(ssl_, buffer, size, &got) : SSL_read_ex(ssl_, buffer, size, &got);
  if (result != 1) {
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the server's close_notify
    std::string reason = last_ssl_error();
    if (reason.empty()) reason = held_failure_;
    // No reason from TLS: the socket's receive failed (time-out, reset), which it tells itself.
    if (!aborted() && !reason.empty()) detail_ = "TLS read failed: " + reason;
    return -1;
  }
  // Take the further records that have already arrived without waiting for more; a record that
  // fails here fails the next receive.
  if (!peek) {
    gather_ = true;
    while (got < size && !aborted()) {
      std::size_t more = 0;
      const int more_result =
          SSL_read_ex(ssl_, static_cast<char*>(buffer) + got, size - got, &more);
      if (more_result != 1) {
        hold_failure(more_result);
        break;
      }
      got += more;
    }
    gather_ = false;
  }
  return aborted() ? -1 : static_cast<long>(got);
}

void ByteStream::close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  held_failure_.clear();
  ended_ = false;
  socket_.close();
}

}  // namespace QUENLO_PLATFORM_API
