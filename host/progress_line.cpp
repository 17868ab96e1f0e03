#include "host/progress_line.h"

#include <chrono>
#include <cmath>
#include <string_view>

namespace host {

// Steady clock, so wall-clock changes cannot disturb speeds or redraw intervals; only differences
// between two values mean anything.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string format_bytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Stops at TiB, so larger values just gain digits.
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  // Three significant figures, cut rather than rounded so that 99.96 never shows as "100.0".
  const int decimals = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
  // 1048575 bytes are 1023.999 KiB: no decimals, cut to "1023 KiB".
  const double scale = decimals == 2 ? 100.0 : decimals == 1 ? 10.0 : 1.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, std::floor(value * scale) / scale,
                kUnits[unit]);
  return text;
}

std::string format_duration(double seconds) {
  // The negated test also catches NaN. 359999 s is 99:59:59, the longest time shown.
  if (!(seconds >= 0.0) || seconds > 359999.0) return "--:--";
  // Rounded up, so 0.2 s left still shows "0:01".
  const auto total = static_cast<long>(std::ceil(seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::string format_progress(std::int64_t done, std::int64_t total, double speed) {
  std::string line;
  if (total > 0) {
    // Clamped for the percentage only; the byte counts are printed from done itself.
    const std::int64_t clamped = done < 0 ? 0 : done > total ? total : done;
    // Rounded down: "100%" only when every byte is in.
    const auto percent = static_cast<int>(clamped * 100 / total);
    char text[8];
    std::snprintf(text, sizeof text, "%3d%%", percent);
    line = text;
    line += "  " + format_bytes(done) + " / " + format_bytes(total);
  } else {
    line = format_bytes(done);
  }
  // A negative speed means not known yet, as opposed to 0 for a stall.
  if (speed < 0.0) {
    line += total > 0 ? "  -- B/s  --:-- left" : "  -- B/s";
    return line;
  }
  line += "  " + format_bytes(static_cast<std::int64_t>(speed)) + "/s";
  if (total > 0) {
    // With 300 of 1000 bytes done at 100 B/s, 7 s are left; a stall gives -1, shown as "--:--".
    const double left = done >= total ? 0.0
                        : speed > 0.0 ? static_cast<double>(total - done) / speed
                                      : -1.0;
    line += "  " + format_duration(left) + " left";
  }
  return line;
}

void SpeedMeter::report(std::int64_t done, std::int64_t now_ms) {
  // Reports within one millisecond merge, keeping the later count.
  if (!samples_.empty() && samples_.back().ms == now_ms) {
    samples_.back().done = done;
  } else {
    samples_.push_back({now_ms, done});
  }
  while (samples_.size() > 2 && now_ms - samples_[1].ms >= kWindowMs) samples_.pop_front();
}

double SpeedMeter::speed() const {
  if (samples_.size() < 2) return -1.0;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  if (last.ms <= first.ms) return -1.0;
  const double bytes = static_cast<double>(last.done - first.done);
  // A count that fell gives 0, since a negative result would read as unknown. 2000 bytes in 500 ms
  // give 4000 B/s.
  return bytes <= 0.0 ? 0.0 : bytes * 1000.0 / static_cast<double>(last.ms - first.ms);
}

bool terminal_erases_line(const char* term) {
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

void ProgressLine::report(std::int64_t done, std::int64_t total, std::int64_t now_ms) {
  if (finished_) return;
  total_ = total;
  meter_.report(done, now_ms);
  // A report that comes too soon is still recorded, and the next draw shows it.
  if (!drawn_ || now_ms - last_draw_ms_ >= kMinRedrawMs) draw(now_ms);
}

void ProgressLine::state(const std::string& text, std::int64_t now_ms) {
  if (finished_ || !meter_.empty()) return;
  draw_text(text, now_ms);
}

void ProgressLine::finish(std::int64_t now_ms) {
  if (finished_) return;
  finished_ = true;
  if (!drawn_) return;
  if (meter_.empty()) {
    if (erase_sequence_) {
      std::fputs("\r\x1b[K", out_);
    } else {
      std::fprintf(out_, "\r%s\r", std::string(drawn_width_, ' ').c_str());
    }
  } else {
    draw(now_ms);
    std::fputc('\n', out_);
  }
  std::fflush(out_);
}

void ProgressLine::draw(std::int64_t now_ms) {
  const std::int64_t done = meter_.last_done();
  draw_text(format_progress(done, total_, speed()), now_ms);
}

void ProgressLine::draw_text(const std::string& text, std::int64_t now_ms) {
  last_line_ = text;
  // Carriage return, the line, then erase whatever a longer earlier line left to the right.
  if (erase_sequence_) {
    std::fprintf(out_, "\r%s\x1b[K", last_line_.c_str());
  } else {
    const std::size_t cover = drawn_width_ > text.size() ? drawn_width_ - text.size() : 0;
    std::fprintf(out_, "\r%s%s", last_line_.c_str(), std::string(cover, ' ').c_str());
  }
  drawn_width_ = text.size();
  std::fflush(out_);
  drawn_ = true;
  last_draw_ms_ = now_ms;
}

}  // namespace host
