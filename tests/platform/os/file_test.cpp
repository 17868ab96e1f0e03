// The system's files: starting the write-back of a range changes none of its bytes and leaves the
// file fully usable; ranges the hint cannot use are passed over quietly. An open never waits,
// and the open file tells what it is.
#include "platform/os/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

TEST(SystemFile, AnOpenNeverWaitsAndTheFileTellsWhatItIs) {
  support::TempDir dir;
  auto files = platform::system_file_system();
  const unsigned create = platform::File::kWrite | platform::File::kCreate;
  int error = 0;
  const std::string pipe = dir.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(files->open(pipe, create, &error)) << "no reader: the open fails, never waits";
  EXPECT_EQ(error, ENXIO);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto piped = files->open(pipe, create, &error);
  ASSERT_TRUE(piped) << error;
  platform::FileInfo info;
  ASSERT_TRUE(piped->info(&info));
  EXPECT_TRUE(info.fifo);
  EXPECT_FALSE(info.regular);
  ::close(reader);

  // kCreate truncates a regular file, which then tells its identity as stat does.
  const std::string plain = dir.file("plain");
  ASSERT_TRUE(support::write_file(plain, "old bytes"));
  auto file = files->open(plain, create, &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(file->info(&info));
  platform::FileInfo by_path;
  ASSERT_TRUE(files->stat(plain, &by_path, &error));
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.inode, by_path.inode);
  ASSERT_TRUE(file->write_at(0, "new", 3));
  EXPECT_TRUE(file->close());
  EXPECT_EQ(support::read_file(plain), "new");
}

}  // namespace
