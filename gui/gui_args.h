// The command line of quenlo-gui.
//
//   quenlo-gui [URL [DEST]] [--start] [--exit-when-done] [--print-geometry]
//
// Pure; any thread.
#pragma once

#include <string>
#include <vector>

namespace gui {

struct GuiArgs {
  std::string url;
  std::string dest;
  bool start = false;           // start the download at once (needs URL and DEST)
  bool exit_when_done = false;  // exit with the download's code when it ends
  bool print_geometry = false;  // print where the window's parts are, in root coordinates
  bool help = false;
};

inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoControl = 70;

extern const char* const kUsage;

// Parses argv[1..]. False with `error` set on a usage error.
bool parse_gui_args(const std::vector<std::string>& args, GuiArgs* out, std::string* error);

}  // namespace gui
