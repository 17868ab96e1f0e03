// A real nginx that serves two connections of a client at once (limit_conn) and answers the
// others 503: the download finishes in one run, byte-exact.
#include <gtest/gtest.h>

#include "support/download_host.h"
#include "support/nginx.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

TEST(ConnectionLimit, ANginxThatServesTwoConnectionsFinishesInOneRun) {
  support::ScopedRegistry registry;
  support::TempDir files;
  const std::string data = support::pattern_bytes(8 << 20, 13);
  ASSERT_TRUE(support::write_file(files.file("f.bin"), data));
  // About a second for each fifth of the file on one connection.
  support::Nginx nginx(files.path(), "2m", {}, 2);
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  support::TempDir out;
  support::DownloadHost host;
  ASSERT_EQ(host.download(nginx.url("/f.bin"), out.file("f.bin"), 60000), 1);
  EXPECT_TRUE(support::read_file(out.file("f.bin")) == data);
  EXPECT_NE(nginx.access_log().find("\" 503 "), std::string::npos)
      << "connections were turned away:\n"
      << nginx.access_log();
}

}  // namespace
