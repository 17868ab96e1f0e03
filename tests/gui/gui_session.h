// What the tests of quenlo-gui need around it: a private X server (Xvfb), the program itself as
// a child with its standard output captured, and the X tools a user's desktop stands in for
// (ImageMagick's import and convert for screenshots and pixels, xdotool for clicks and keys).
//
// Used by the thread that made them. Destructors stop what they started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace gui_test {

// A program run to its end with its standard output in `out`.
struct ToolResult {
  int status = -1;  // exit status; -1 when it could not run or did not end in time
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a program name on PATH or a path) with `env` entries added, waiting at
// most `timeout_ms`.
ToolResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    int timeout_ms = 30000);

// An Xvfb server on a display number it picks itself (-displayfd), so that tests running at
// once never share or race for a display.
class Xvfb {
 public:
  Xvfb(int width = 1280, int height = 1024);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return display_ >= 0; }
  // Why it could not start, when !ok().
  const std::string& error() const { return error_; }
  // "DISPLAY=:N".
  std::string display_entry() const { return "DISPLAY=:" + std::to_string(display_); }

 private:
  pid_t pid_ = -1;
  int display_ = -1;
  std::string error_;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
  bool operator==(const Rect&) const = default;
};

// The parts of the window from a "geometry ..." line of --print-geometry.
struct Geometry {
  std::string window;  // X window id, "0x..."
  Rect at, face, start, stop, progress, properties;
};
std::optional<Geometry> parse_geometry(const std::string& line);

// quenlo-gui started with `args` (--print-geometry is added) on a display, standard output and
// error into files.
class GuiProcess {
 public:
  GuiProcess() = default;
  ~GuiProcess();  // kills a child still running
  GuiProcess(const GuiProcess&) = delete;
  GuiProcess& operator=(const GuiProcess&) = delete;

  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env);
  std::string out() const;
  std::string err() const;
  // The lines of standard output starting with `prefix`, in order.
  std::vector<std::string> lines(const std::string& prefix) const;
  // Waits until the window reports its parts laid out (a face of non-zero size) and returns
  // the latest report; nullopt on time-out.
  std::optional<Geometry> wait_for_geometry(int timeout_ms = 20000) const;
  // Waits until standard output has a line starting with `prefix`.
  bool wait_for_line(const std::string& prefix, int timeout_ms = 20000) const;
  // Waits for the program to end; its exit status, 128 + signal, or -1 on time-out.
  int wait(int timeout_ms = 30000);
  bool kill(int signal);

 private:
  support::TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// An RGB image: 3 bytes a pixel, rows top first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* at(int x, int y) const {
    return rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                            3;
  }
};

// The region `r` of the image file `path` (any format ImageMagick reads); nullopt on failure.
std::optional<Image> read_region(const std::string& path, const Rect& r, const std::string& dir);
// The whole image file.
std::optional<Image> read_image(const std::string& path, int width, int height,
                                const std::string& dir);

}  // namespace gui_test
