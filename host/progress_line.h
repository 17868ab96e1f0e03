// The progress line of `quenlo get` on a terminal: percent, bytes so far and total, speed and
// time left, redrawn in place.
//
// Threads: a ProgressLine is used by one thread (the host's). The free functions are pure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace host {

// "512 B", "1.5 KiB", "20.0 MiB", "1.00 GiB": binary units, three significant figures at most.
// Negative counts are shown as 0.
std::string format_bytes(std::int64_t bytes);

// "0:07", "12:34", "1:02:03"; "--:--" for a negative or unknown duration.
std::string format_duration(double seconds);

// One line without a line end, e.g. " 42%  1.68 MiB / 4.00 MiB  1.20 MiB/s  0:02 left".
// `speed` in bytes per second; a negative speed means not yet known ("--" and "--:--").
// A total of 0 or less (a size the server did not give) shows bytes and speed alone: no
// percent, total or time left.
std::string format_progress(std::int64_t done, std::int64_t total, double speed);

// True when a terminal of type `term` (the TERM variable; null when unset) erases to the end of
// the line on ESC [ K: any named type but "dumb".
bool terminal_erases_line(const char* term);

// The monotonic clock in milliseconds: the time to give SpeedMeter and ProgressLine.
std::int64_t now_ms();

// Bytes per second over the reports of the last kWindowMs. Time is given by the caller in
// milliseconds (monotonic). One thread.
class SpeedMeter {
 public:
  static constexpr std::int64_t kWindowMs = 5000;
  void reset() { samples_.clear(); }
  void report(std::int64_t done, std::int64_t now_ms);
  // -1 until two reports of different times exist.
  double speed() const;
  bool empty() const { return samples_.empty(); }
  // The bytes of the newest report; 0 when none.
  std::int64_t last_done() const { return samples_.empty() ? 0 : samples_.back().done; }

 private:
  struct Sample {
    std::int64_t ms;
    std::int64_t done;
  };
  std::deque<Sample> samples_;
};

// Turns progress reports into speed estimates and a line redrawn at most every
// kMinRedrawMs. Time is given by the caller in milliseconds (monotonic), so that it tests
// without a clock.
class ProgressLine {
 public:
  static constexpr std::int64_t kMinRedrawMs = 250;

  // Draws to `out` (not owned; must outlive this object). With `erase_sequence` a redraw ends
  // with ESC [ K; without it, spaces cover whatever a longer earlier line left.
  explicit ProgressLine(std::FILE* out, bool erase_sequence = true)
      : out_(out), erase_sequence_(erase_sequence) {}

  // Records a report and redraws when the last redraw is at least kMinRedrawMs old.
  void report(std::int64_t done, std::int64_t total, std::int64_t now_ms);
  // Shows what the download does before its first byte ("connecting to h:80"): drawn at once
  // while no report has come; ignored after the first report.
  void state(const std::string& text, std::int64_t now_ms);
  // Redraws with the newest report (if any) and ends the line, so that what follows starts on a
  // line of its own. Does nothing when nothing was drawn. A line that shows a state only is
  // erased instead, so that a message that follows stands alone.
  void finish(std::int64_t now_ms);

  // Bytes per second over the window; -1 until two reports of different times exist.
  double speed() const { return meter_.speed(); }
  // The text drawn last (without the carriage return and erase sequence).
  const std::string& last_line() const { return last_line_; }

 private:
  void draw(std::int64_t now_ms);
  void draw_text(const std::string& text, std::int64_t now_ms);

  std::FILE* out_;
  bool erase_sequence_;
  std::size_t drawn_width_ = 0;  // bytes on the line since its carriage return
  SpeedMeter meter_;
  std::int64_t total_ = 0;
  std::int64_t last_draw_ms_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  std::string last_line_;
};

}  // namespace host
