// The command line of quenlo-gui.
#include "gui/gui_args.h"

#include <gtest/gtest.h>

namespace {

TEST(GuiArgs, OptionsAndPositionals) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    std::string url, dest;
    bool start, exit_when_done, print_geometry;
    std::string error;
  } cases[] = {
      {{}, true, "", "", false, false, false, ""},
      {{"http://h/f"}, true, "http://h/f", "", false, false, false, ""},
      {{"http://h/f", "out.bin", "--start", "--exit-when-done"},
       true,
       "http://h/f",
       "out.bin",
       true,
       true,
       false,
       ""},
      {{"--print-geometry", "--start", "u", "d"}, true, "u", "d", true, false, true, ""},
      {{"--", "-odd-name", "d"}, true, "-odd-name", "d", false, false, false, ""},
      {{"--start", "http://h/f"}, false, "", "", false, false, false, "--start needs URL and DEST"},
      {{"--start"}, false, "", "", false, false, false, "--start needs URL and DEST"},
      {{"--bogus"}, false, "", "", false, false, false, "unknown option '--bogus'"},
      {{"a", "b", "c"}, false, "", "", false, false, false, "too many arguments"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    gui::GuiArgs parsed;
    std::string error;
    ASSERT_EQ(gui::parse_gui_args(c.args, &parsed, &error), c.ok) << error;
    EXPECT_EQ(error, c.error);
    if (!c.ok) continue;
    EXPECT_EQ(parsed.url, c.url);
    EXPECT_EQ(parsed.dest, c.dest);
    EXPECT_EQ(parsed.start, c.start);
    EXPECT_EQ(parsed.exit_when_done, c.exit_when_done);
    EXPECT_EQ(parsed.print_geometry, c.print_geometry);
  }
  gui::GuiArgs parsed;
  std::string error;
  ASSERT_TRUE(gui::parse_gui_args({"--help"}, &parsed, &error));
  EXPECT_TRUE(parsed.help);
}

}  // namespace
