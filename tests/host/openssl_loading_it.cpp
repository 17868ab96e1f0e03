// OpenSSL is loaded only by what needs it: a plain http download never opens libssl or
// libcrypto, and when they cannot be opened, https and checksums fail with a detail that names
// the library, never a crash. Libraries that cannot be loaded are stood in for by files of those
// names that are no libraries, found first through LD_LIBRARY_PATH.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "quenlo_command.h"
#include "support/temp_dir.h"
#include "support/tls_nginx.h"

namespace {

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

TEST(OpenSslLoading, OnlyWhatNeedsItLoadsItAndAFailureToLoadIsADetail) {
  support::TempDir www;
  support::TempDir store;
  support::TempDir out;
  support::TempDir broken_ssl;   // libssl.so.3 that is no library
  support::TempDir broken_both;  // libssl.so.3 and libcrypto.so.3 that are no libraries
  for (const std::string& file : {broken_ssl.file("libssl.so.3"), broken_both.file("libssl.so.3"),
                                  broken_both.file("libcrypto.so.3")}) {
    ASSERT_TRUE(support::write_file(file, "not a library\n"));
  }
  const std::string data = support::pattern_bytes(100000, 5);
  ASSERT_TRUE(support::write_file(www.file("f.bin"), data));
  support::TlsNginx nginx(www.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  const struct {
    const char* what;
    std::string libraries;  // LD_LIBRARY_PATH
    std::vector<std::string> args;
    int status;
    std::vector<std::string> in_err;  // what the failure says
  } cases[] = {
      {"plain http needs neither library", broken_both.path(), {nginx.http_url("/f.bin")}, 0, {}},
      {"https without libssl",
       broken_ssl.path(),
       {"--cacert", nginx.ca_file(), nginx.https_url("/f.bin")},
       1,
       {"TLS unavailable", broken_ssl.file("libssl.so.3")}},
      {"a checksum without libcrypto",
       broken_both.path(),
       {"--checksum", "sha256=" + sha256_hex(data), nginx.http_url("/f.bin")},
       9,
       {"cannot compute sha256", broken_both.file("libcrypto.so.3")}},
      {"a checksum with libcrypto but without libssl",
       broken_ssl.path(),
       {"--checksum", "sha256=" + sha256_hex(data), nginx.http_url("/f.bin")},
       0,
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = out.file("f" + std::to_string(n++));
    std::vector<std::string> args{"get", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dest);
    const support::CommandResult r = support::run_quenlo(
        args, {"XDG_DATA_HOME=" + store.path(), "LD_LIBRARY_PATH=" + c.libraries});
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& text : c.in_err) {
      EXPECT_NE(r.err.find(text), std::string::npos) << text << " not in: " << r.err;
    }
    if (c.status == 0) {
      EXPECT_TRUE(support::read_file(dest) == data);
    }
  }
}

}  // namespace
