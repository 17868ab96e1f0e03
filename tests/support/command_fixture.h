// The world of a test that runs a built program as a user does: files to serve (www_), a store
// of its own (store_, given to the children through env()) and a place for the downloads
// (out_), all fresh for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace support {

class CommandTest : public ::testing::Test {
 protected:
  // The environment entries that give a child the test's store.
  std::vector<std::string> env() const { return {"XDG_DATA_HOME=" + store_.path()}; }

  // Serves `size` pattern bytes of `seed` as /name and returns them.
  std::string serve(const std::string& name, std::size_t size, unsigned seed = 7) {
    std::string data = pattern_bytes(size, seed);
    EXPECT_TRUE(write_file(www_.file(name), data));
    return data;
  }

  TempDir www_;
  TempDir store_;
  TempDir out_;
};

}  // namespace support
