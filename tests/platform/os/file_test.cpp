// The system's files: starting the write-back of a range changes none of its bytes and leaves the
// file fully usable; ranges the hint cannot use are passed over quietly.
#include "platform/os/file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(SystemFile, StartingWriteBackLeavesTheBytesAsWritten) {
  support::TempDir dir;
  const std::string path = dir.file("f");
  const std::string data = support::pattern_bytes(3 << 20, 5);
  auto files = platform::system_file_system();
  int error = 0;
  auto file = files->open(path, platform::File::kWrite | platform::File::kCreate, &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(file->set_length(static_cast<std::int64_t>(data.size())));
  // Blocks written out of order, each followed by its write-back, as the workers do.
  const std::int64_t block = 1 << 20;
  for (std::int64_t at : {2 * block, 0 * block, 1 * block}) {
    ASSERT_TRUE(file->write_at(at, data.data() + at, static_cast<std::size_t>(block)));
    file->start_writeback(at, block);
  }
  // Ranges the hint cannot use: empty, negative, past the end, the whole file and more.
  const struct {
    std::int64_t offset, length;
  } odd[] = {{0, 0}, {-1, block}, {0, -5}, {4 * block, block}, {0, INT64_MAX}};
  for (const auto& r : odd) file->start_writeback(r.offset, r.length);
  EXPECT_EQ(file->error(), 0);
  EXPECT_TRUE(file->sync());
  EXPECT_TRUE(file->close());
  file->start_writeback(0, block);  // closed: does nothing
  EXPECT_TRUE(support::read_file(path) == data);
}

TEST(SystemFile, StartingWriteBackOnADeviceDoesNothing) {
  int error = 0;
  auto file = platform::system_file_system()->open("/dev/null", platform::File::kWrite, &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(file->write_at(0, "abc", 3));
  file->start_writeback(0, 3);
  EXPECT_EQ(file->error(), 0);
  EXPECT_TRUE(file->sync());
}

}  // namespace
