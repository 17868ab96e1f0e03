// The progress line of `quenlo get`.
#include "host/progress_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(ProgressFormat, Bytes) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10 * 1024 - 1, "9.99 KiB"},          // cut, never rounded up to "10.00"
      {100 * 1024 * 1024 - 1, "99.9 MiB"},  // not "100.0 MiB"
      {1024 * 1024 * 1024 - 1, "1023 MiB"},
      {1LL << 30, "1.00 GiB"},
      {2147483647LL, "1.99 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(ProgressFormat, Duration) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0.0, "0:00"},     {0.2, "0:01"},       {59.0, "0:59"},  {61.0, "1:01"},
      {3599.0, "59:59"}, {3723.0, "1:02:03"}, {-1.0, "--:--"}, {1e12, "--:--"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::format_duration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressFormat, Line) {
  EXPECT_EQ(host::format_progress(1 << 20, 4 << 20, 512 * 1024.0),
            " 25%  1.00 MiB / 4.00 MiB  512 KiB/s  0:06 left");
  // Percent rounds down: 100% only when every byte is in.
  EXPECT_EQ(host::format_progress(999, 1000, 10.0), " 99%  999 B / 1000 B  10 B/s  0:01 left");
  EXPECT_EQ(host::format_progress(1000, 1000, 10.0), "100%  1000 B / 1000 B  10 B/s  0:00 left");
  EXPECT_EQ(host::format_progress(0, 1000, -1.0), "  0%  0 B / 1000 B  -- B/s  --:-- left");
  EXPECT_EQ(host::format_progress(10, 1000, 0.0), "  1%  10 B / 1000 B  0 B/s  --:-- left");
  // No size known: bytes and speed only, never a percent or a time left.
  EXPECT_EQ(host::format_progress(2048, 0, 1024.0), "2.00 KiB  1.00 KiB/s");
  EXPECT_EQ(host::format_progress(0, 0, -1.0), "0 B  -- B/s");
}

// Captures what a ProgressLine writes.
class Captured {
 public:
  Captured() : file_(::open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

TEST(ProgressLine, RedrawsInPlaceAtMostFourTimesASecond) {
  Captured out;
  host::ProgressLine line(out.file());
  line.report(0, 1000, 0);      // drawn: the first report
  line.report(100, 1000, 100);  // too soon
  line.report(200, 1000, 249);  // too soon
  line.report(300, 1000, 250);  // drawn
  line.report(400, 1000, 400);  // too soon
  const std::string text = out.text();
  EXPECT_EQ(text,
            "\r  0%  0 B / 1000 B  -- B/s  --:-- left\x1b[K"
            "\r 30%  300 B / 1000 B  1.17 KiB/s  0:01 left\x1b[K");
  line.finish(500);  // the newest report, then the line ends
  EXPECT_EQ(out.text().substr(text.size()), "\r 40%  400 B / 1000 B  1000 B/s  0:01 left\x1b[K\n");
}

TEST(ProgressLine, SpeedIsMeasuredOverTheLastSeconds) {
  Captured out;
  host::ProgressLine line(out.file());
  EXPECT_LT(line.speed(), 0.0);
  // A resumed download starts with many bytes already in: they are no speed.
  line.report(1'000'000, 2'000'000, 0);
  EXPECT_LT(line.speed(), 0.0);
  line.report(1'010'000, 2'000'000, 1000);
  EXPECT_DOUBLE_EQ(line.speed(), 10'000.0);
  // A fast start no longer counts once it is older than the window.
  for (std::int64_t s = 2; s <= 10; ++s)
    line.report(1'010'000 + (s - 1) * 1000, 2'000'000, s * 1000);
  EXPECT_DOUBLE_EQ(line.speed(), 1000.0);
}

TEST(ProgressLine, FinishWithoutAnyReportDrawsNothing) {
  Captured out;
  host::ProgressLine line(out.file());
  line.finish(10);
  EXPECT_EQ(out.text(), "");
  line.report(5, 10, 20);  // after the end: ignored
  EXPECT_EQ(out.text(), "");
}

TEST(ProgressLine, ShowsTheStateUntilTheFirstByte) {
  Captured out;
  host::ProgressLine line(out.file());
  line.state("resolving h", 0);
  line.state("connecting to h:80", 10);  // a state is drawn at once
  EXPECT_EQ(out.text(), "\rresolving h\x1b[K\rconnecting to h:80\x1b[K");
  line.report(10, 100, 300);
  line.state("following redirect to http://x/", 600);  // once bytes come, they are the line
  EXPECT_EQ(line.last_line(), " 10%  10 B / 100 B  -- B/s  --:-- left");
}

TEST(ProgressLine, AStateAloneIsErasedAtTheEnd) {
  // A failure before the first byte: its message must not follow a stale state on one line.
  Captured out;
  host::ProgressLine line(out.file());
  line.state("waiting for reply", 0);
  line.finish(100);
  EXPECT_EQ(out.text(), "\rwaiting for reply\x1b[K\r\x1b[K");
}

TEST(ProgressLine, WithoutTheEraseSequenceSpacesCoverALongerEarlierLine) {
  // A terminal that knows no sequences (TERM=dumb, or none named) gets none.
  Captured out;
  host::ProgressLine line(out.file(), false);
  line.state("connecting to host.example:80", 0);
  line.state("waiting", 10);
  line.state("waiting for reply", 20);
  EXPECT_EQ(out.text(),
            "\rconnecting to host.example:80"
            "\rwaiting                      "
            "\rwaiting for reply");
  const std::size_t before = out.text().size();
  line.finish(30);  // a state alone is erased with spaces
  EXPECT_EQ(out.text().substr(before), "\r" + std::string(17, ' ') + "\r");
  EXPECT_EQ(out.text().find('\x1b'), std::string::npos);
}

TEST(ProgressLine, OnlyATerminalOfAKnownKindGetsTheEraseSequence) {
  const struct {
    const char* term;  // null: unset
    bool erase;
  } cases[] = {{"xterm-256color", true}, {"linux", true}, {"screen", true},
               {"dumb", false},          {"", false},     {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(host::terminal_erases_line(c.term), c.erase) << (c.term ? c.term : "(unset)");
  }
}

}  // namespace
