/*
 * Sorts the arguments into options and positionals, then checks their number and combination
 * before handing anything over.
 */
#include "gui/gui_args.h"

namespace gui {

const char* const kUsage =
    "usage: quenlo-gui [URL [DEST]] [--start] [--exit-when-done] [--print-geometry]\n"
    "  A window that downloads URL to DEST with the Quenlo control.\n"
    "  --start            start the download at once (URL and DEST needed)\n"
    "  --exit-when-done   exit when the download ends, with its code (0 on success)\n"
    "  --print-geometry   print the window's parts in root-window coordinates on standard\n"
    "                     output whenever they move (for tests)\n";

bool parse_gui_args(const std::vector<std::string>& args, GuiArgs* out, std::string* error) {
  // Filled aside and moved to the caller at the end, so a usage error leaves *out untouched.
  GuiArgs parsed;
  std::vector<std::string> positional;
  bool options_done = false;
  for (const std::string& arg : args) {
    // Everything after the first "--" is positional, so a DEST such as "-x" can be given.
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--help" || arg == "-h")) {
      // Parsing goes on, so a later unknown option still makes the whole line an error.
      parsed.help = true;
    } else if (!options_done && arg == "--start") {
      parsed.start = true;
    } else if (!options_done && arg == "--exit-when-done") {
      parsed.exit_when_done = true;
    } else if (!options_done && arg == "--print-geometry") {
      parsed.print_geometry = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option '" + arg + "'";
      return false;
    } else {
      // A lone "-" lands here too, being too short for an option.
      positional.push_back(arg);
    }
  }
  if (positional.size() > 2) {
    *error = "too many arguments";
    return false;
  }
  if (!positional.empty()) parsed.url = positional[0];
  if (positional.size() > 1) parsed.dest = positional[1];
  // Tests for empty text, so an empty URL or DEST argument is refused as well.
  if (parsed.start && (parsed.url.empty() || parsed.dest.empty())) {
    *error = "--start needs URL and DEST";
    return false;
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace gui
