// Whole downloads from a host whose first address does not answer: the control races the next
// one and the download completes byte-exact, every request served by the address that answers.
// The name resolves through the test resolver, so no system configuration is touched.
#include <gtest/gtest.h>

#include "platform/net/socket.h"
#include "platform/testing/faults.h"
#include "support/download_host.h"
#include "support/nginx.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"
#include "support/unanswered_address.h"

namespace {

TEST(AddressChoice, AHostWhoseFirstAddressIsDownStillDownloads) {
  support::ScopedRegistry registry;
  support::TempDir files;
  support::TempDir out;
  const std::string data = support::pattern_bytes((3 << 20) + 99, 21);
  ASSERT_TRUE(support::write_file(files.file("f.bin"), data));
  support::Nginx nginx(files.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  support::UnansweredAddress dead("127.0.0.2", nginx.port());
  ASSERT_TRUE(dead.ok());
  platform::testing::set_resolver([](const std::string& host, std::vector<std::string>& found) {
    if (host != "mirror.test") return false;
    found = {"127.0.0.2", "127.0.0.1"};
    return true;
  });
  struct Restore {
    ~Restore() { platform::testing::set_resolver({}); }
  } restore;
  {
    support::DownloadHost host;
    const std::string url = "http://mirror.test:" + std::to_string(nginx.port()) + "/f.bin";
    EXPECT_EQ(host.download(url, out.file("f.bin"), 60000), 1);
  }
  EXPECT_TRUE(support::read_file(out.file("f.bin")) == data);
  EXPECT_NE(nginx.access_log().find("GET /f.bin"), std::string::npos);
}

}  // namespace
