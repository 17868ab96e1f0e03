// quenlo-gui in a real window: started on a private X server against a real nginx, looked at
// through screenshots and driven by clicks, as a user at a desktop would.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "gui/gui_session.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace {

using namespace std::chrono_literals;
using gui_test::Geometry;
using gui_test::Image;
using gui_test::Rect;

// A transfer slow enough to watch on a loaded machine, whose blocks reach the file in large
// writes: 4 MiB over five connections of 128 KiB/s lasts about six seconds.
constexpr std::size_t kSlowSize = 4 << 20;
constexpr const char kSlowRate[] = "128k";

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "import", "convert", "xdotool"}) REQUIRE_TOOL(tool);
    // Installed but unable to start (no room for a display, say): nothing here can mend that.
    if (!xvfb_.ok()) GTEST_SKIP() << "no X server for the window tests: " << xvfb_.error();
  }

  std::vector<std::string> env() const {
    return {xvfb_.display_entry(), "XDG_DATA_HOME=" + store_.path()};
  }

  std::string serve(const std::string& name, std::size_t size) {
    std::string data = support::pattern_bytes(size, 11);
    EXPECT_TRUE(support::write_file(www_.file(name), data));
    return data;
  }

  // A screenshot of the whole screen, as a PNG file.
  std::string screenshot(const std::string& name) {
    const std::string path = shots_.file(name + ".png");
    const gui_test::ToolResult r =
        gui_test::run_tool({"import", "-window", "root", path}, {xvfb_.display_entry()});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  // Moves the pointer onto the middle of `r` (from beside it, so that the window sees it
  // enter even when it is there already) and clicks.
  void click(const Rect& r) {
    const gui_test::ToolResult t = gui_test::run_tool(
        {"xdotool", "mousemove", "--sync", std::to_string(r.x + 2), std::to_string(r.y + 2),
         "mousemove", "--sync", std::to_string(r.center_x()), std::to_string(r.center_y()), "click",
         "1"},
        {xvfb_.display_entry()});
    EXPECT_EQ(t.status, 0) << t.err;
  }

  // The control's face as `quenlo face` draws it at `width` x `height`.
  std::optional<Image> reference_face(int width, int height) {
    const std::string bmp =
        shots_.file("face" + std::to_string(width) + "x" + std::to_string(height) + ".bmp");
    const gui_test::ToolResult r =
        gui_test::run_tool({std::string(QUENLO_BIN_DIR) + "/quenlo", "face", "--size",
                            std::to_string(width) + "x" + std::to_string(height), bmp},
                           {"XDG_DATA_HOME=" + store_.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    return gui_test::read_image(bmp, width, height, shots_.path());
  }

  // How many pixels of the face region of `shot` differ from the face drawn at that size; -1
  // when either picture cannot be read.
  long face_differences(const std::string& shot, const Rect& face) {
    const std::optional<Image> shown = gui_test::read_region(shot, face, shots_.path());
    const std::optional<Image> expected = reference_face(face.width, face.height);
    if (!shown || !expected) return -1;
    long differing = 0;
    for (std::size_t i = 0; i < shown->rgb.size(); i += 3) {
      for (std::size_t c = 0; c < 3; ++c) {
        if (std::abs(int{shown->rgb[i + c]} - int{expected->rgb[i + c]}) > 2) {
          ++differing;
          break;
        }
      }
    }
    return differing;
  }

  // Expects the window's face to show the control's drawing at the face's size: screenshots are
  // taken (with the window's newest geometry) until one does, since a busy machine draws the
  // window some frames after it has laid it out.
  void expect_face(gui_test::GuiProcess& gui, const std::string& name) {
    std::optional<Geometry> g;
    long differing = -1;
    int shots = 0;
    support::wait_until(
        [&] {
          g = gui.wait_for_geometry();
          if (!g) return false;
          differing = face_differences(screenshot(name + std::to_string(shots++)), g->face);
          return differing == 0;
        },
        10000);
    ASSERT_TRUE(g) << gui.err();
    EXPECT_EQ(differing, 0) << "pixels differ in the face at " << g->face.x << "," << g->face.y
                            << " size " << g->face.width << "x" << g->face.height << ", after "
                            << shots << " screenshots";
  }

  // The filled share of the progress bar's trough in `shot`: columns of the accent colour.
  double progress_fill(const std::string& shot, const Rect& bar) {
    const std::optional<Image> image = gui_test::read_region(shot, bar, shots_.path());
    if (!image) return -1;
    int filled = 0;
    for (int x = 0; x < image->width; ++x) {
      for (int y = image->height / 2; y < image->height; ++y) {
        const std::uint8_t* p = image->at(x, y);
        if (p[2] > 150 && p[0] < 120 && p[2] - p[0] > 80) {
          ++filled;
          break;
        }
      }
    }
    return static_cast<double>(filled) / image->width;
  }

  gui_test::Xvfb xvfb_;
  support::TempDir store_;
  support::TempDir www_;
  support::TempDir out_;
  support::TempDir shots_;
};

TEST_F(GuiTest, FaceIsTheControlsDrawingAtTheWidgetsSizeAlsoAfterAResize) {
  gui_test::GuiProcess gui;
  ASSERT_TRUE(gui.start({}, env()));
  std::optional<Geometry> g = gui.wait_for_geometry();
  ASSERT_TRUE(g) << gui.err();
  expect_face(gui, "initial");

  // Larger and smaller windows: the face follows the widget, stretched each way on its own.
  for (const auto& [w, h] : {std::pair{900, 700}, std::pair{420, 330}}) {
    const Rect before = g->face;
    const gui_test::ToolResult r = gui_test::run_tool(
        {"xdotool", "windowsize", "--sync", g->window, std::to_string(w), std::to_string(h)},
        {xvfb_.display_entry()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(support::wait_until(
        [&] {
          g = gui.wait_for_geometry();
          return g && !(g->face == before);
        },
        10000))
        << "the face did not follow the window to " << w << "x" << h;
    expect_face(gui, "resized" + std::to_string(w) + "-");
  }
  // A termination request closes the idle window as a user's close does.
  gui.kill(SIGTERM);
  EXPECT_EQ(gui.wait(), 0) << gui.err();
}

TEST_F(GuiTest, ProgressAdvancesAndTheFileIsByteExactOnExitZero) {
  const std::string data = serve("slow.bin", kSlowSize);
  START_NGINX(nginx, www_.path(), kSlowRate);
  const std::string dest = out_.file("slow.bin");
  gui_test::GuiProcess gui;
  ASSERT_TRUE(gui.start({nginx.url("/slow.bin"), dest, "--start", "--exit-when-done"}, env()));
  const std::optional<Geometry> g = gui.wait_for_geometry();
  ASSERT_TRUE(g) << gui.err();

  // Screenshots while it runs: the bar's filled share.
  std::vector<double> fills;
  std::string middle_shot;
  while (gui.lines("finished").empty() && fills.size() < 60) {
    const std::string shot = screenshot("progress" + std::to_string(fills.size()));
    if (!gui.lines("finished").empty()) break;  // the window may be gone
    const double fill = progress_fill(shot, g->progress);
    if (fill > 0.3 && fill < 0.9) middle_shot = shot;  // the latest, so speed is known
    fills.push_back(fill);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(gui.wait(), 0) << gui.err();
  EXPECT_EQ(gui.lines("finished"), std::vector<std::string>{"finished 0 Success"});
  EXPECT_TRUE(support::read_file(dest) == data) << "downloaded file differs";

  std::ostringstream seen;
  for (double f : fills) seen << f << " ";
  bool partial = false;
  bool advanced = false;
  for (std::size_t i = 0; i < fills.size(); ++i) {
    partial |= fills[i] > 0.02 && fills[i] < 0.98;
    if (i > 0) {
      EXPECT_GE(fills[i] + 0.01, fills[i - 1]) << "the bar went back: " << seen.str();
      advanced |= fills[i] > fills[i - 1] + 0.02 && fills[i - 1] > 0.0;
    }
  }
  EXPECT_TRUE(partial) << "never a partly filled bar: " << seen.str();
  EXPECT_TRUE(advanced) << "the bar never advanced while shown: " << seen.str();
  // The progress text carries bytes, speed and time left.
  ASSERT_FALSE(gui.lines("progress ").empty());

  // The picture for the README, when asked for.
  if (const char* keep = std::getenv("QUENLO_GUI_SCREENSHOT");
      keep != nullptr && !middle_shot.empty()) {
    const std::string crop = std::to_string(g->at.width) + "x" + std::to_string(g->at.height) +
                             "+" + std::to_string(g->at.x) + "+" + std::to_string(g->at.y);
    EXPECT_EQ(gui_test::run_tool({"convert", middle_shot, "-crop", crop, "+repage", keep}).status,
              0);
  }
}

TEST_F(GuiTest, StopEndsWithForceQuitAndALaterStartResumes) {
  const std::string data = serve("slow.bin", kSlowSize);
  START_NGINX(nginx, www_.path(), kSlowRate);
  const std::string url = nginx.url("/slow.bin");
  const std::string dest = out_.file("slow.bin");
  {
    gui_test::GuiProcess gui;
    ASSERT_TRUE(gui.start({url, dest, "--start", "--exit-when-done"}, env()));
    const std::optional<Geometry> g = gui.wait_for_geometry();
    ASSERT_TRUE(g) << gui.err();
    ASSERT_TRUE(support::wait_until(
        [&] {
          for (const std::string& line : gui.lines("progress ")) {
            if (line.rfind("progress 0 ", 0) != 0) return true;
          }
          return false;
        },
        20000))
        << "no bytes arrived: " << gui.out();
    click(g->stop);
    EXPECT_EQ(gui.wait(), 3) << gui.out() << gui.err();
    EXPECT_EQ(gui.lines("finished"), std::vector<std::string>{"finished 3 Force Quit"});
  }
  ASSERT_FALSE(support::read_file(dest) == data) << "the stop came too late to leave work";
  // nginx logs the stopped requests once it notices the clients have gone.
  support::wait_until(
      [&] {
        const std::string log = nginx.access_log();
        return std::count(log.begin(), log.end(), '\n') >= 6;
      },
      10000);
  const std::string first_log = nginx.access_log();
  const std::size_t first_lines =
      static_cast<std::size_t>(std::count(first_log.begin(), first_log.end(), '\n'));

  // The same URL and destination, started with the Start button: it goes on from the record.
  gui_test::GuiProcess again;
  ASSERT_TRUE(again.start({url, dest, "--exit-when-done"}, env()));
  const std::optional<Geometry> g = again.wait_for_geometry();
  ASSERT_TRUE(g) << again.err();
  click(g->start);
  ASSERT_EQ(again.wait(60000), 0) << again.out() << again.err();
  EXPECT_EQ(again.lines("finished"), std::vector<std::string>{"finished 0 Success"});
  EXPECT_TRUE(support::read_file(dest) == data) << "resumed file differs";
  std::istringstream lines(nginx.access_log());
  std::int64_t refetched = 0;
  std::size_t index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    if (index < first_lines || line.find("\"bytes=") == std::string::npos) continue;
    refetched += std::stoll(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_GT(refetched, 0);
  EXPECT_LT(refetched, static_cast<std::int64_t>(kSlowSize)) << "started again from the first byte";
}

TEST_F(GuiTest, PropertiesOpensTheGeneralPageWhileTheDownloadGoesOn) {
  const std::string data = serve("slow.bin", kSlowSize);
  // Far slower: the download must outlast two dialogs however long a busy machine takes to
  // show them (about 50 s in all); the test ends it itself.
  START_NGINX(nginx, www_.path(), "16k");
  const std::string dest = out_.file("slow.bin");
  gui_test::GuiProcess gui;
  ASSERT_TRUE(gui.start({nginx.url("/slow.bin"), dest, "--start", "--exit-when-done"}, env()));
  const std::optional<Geometry> g = gui.wait_for_geometry();
  ASSERT_TRUE(g) << gui.err();
  ASSERT_GT(g->properties.width, 0) << "no Properties button";
  ASSERT_TRUE(gui.wait_for_line("progress ")) << gui.out();

  click(g->properties);
  ASSERT_TRUE(gui.wait_for_line("dialog shown: General", 10000)) << gui.out() << gui.err();
  // A real X window with that title.
  std::string found;
  support::wait_until(
      [&] {
        const gui_test::ToolResult r = gui_test::run_tool(
            {"xdotool", "search", "--onlyvisible", "--name", "^General$"}, {xvfb_.display_entry()});
        found = r.out;
        return r.status == 0 && !r.out.empty();
      },
      10000);
  EXPECT_FALSE(found.empty()) << "no visible window titled General";

  // The modal dialog runs a nested loop: progress keeps arriving meanwhile.
  const std::size_t reports = gui.lines("progress ").size();
  EXPECT_TRUE(
      support::wait_until([&] { return gui.lines("progress ").size() >= reports + 1; }, 5000))
      << "no progress while the dialog is open";
  EXPECT_TRUE(gui.lines("dialog closed").empty());

  // Escape closes it and the verb returns; it opens again.
  const gui_test::ToolResult key =
      gui_test::run_tool({"xdotool", "key", "Escape"}, {xvfb_.display_entry()});
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_TRUE(gui.wait_for_line("dialog closed: General", 10000)) << gui.out();
  click(g->properties);
  EXPECT_TRUE(support::wait_until([&] { return gui.lines("dialog shown").size() == 2; }, 10000))
      << gui.out();
  // A termination request while the dialog is open closes it, stops the download and ends the
  // program with the download's code.
  gui.kill(SIGTERM);
  EXPECT_EQ(gui.wait(), 3) << gui.out() << gui.err();
  EXPECT_EQ(gui.lines("dialog closed").size(), 2u) << gui.out();
  EXPECT_EQ(gui.lines("finished"), std::vector<std::string>{"finished 3 Force Quit"});
  EXPECT_FALSE(support::read_file(dest) == data);
}

TEST_F(GuiTest, AFailedDownloadExitsWithItsCodeAndSaysWhy) {
  START_NGINX(nginx, www_.path());
  // A 500 ends the download at once; a refused connection would be asked again for most of a
  // minute, as the server may come back.
  support::HttpServer failing;
  ASSERT_TRUE(failing.ok());
  failing.route("/f", support::Reply::status_only(500));
  const struct {
    std::string what;
    std::string url;
    std::string dest;
    int code;
    std::string message;
  } cases[] = {
      {"the server fails", failing.url("/f"), out_.file("f"), 1,
       "Connection fails, please check the URL or proxy settings"},
      {"no such directory", nginx.url("/f"), out_.file("missing/dir/f"), 6,
       "Failed to create file"},
  };
  ASSERT_TRUE(support::write_file(www_.file("f"), "some bytes"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gui_test::GuiProcess gui;
    ASSERT_TRUE(gui.start({c.url, c.dest, "--start", "--exit-when-done"}, env()));
    EXPECT_EQ(gui.wait(), c.code) << gui.out() << gui.err();
    const std::vector<std::string> finished = gui.lines("finished");
    ASSERT_EQ(finished.size(), 1u) << gui.out();
    // The message of the code, then the cause when the control tells it.
    const std::string expected = "finished " + std::to_string(c.code) + " " + c.message;
    EXPECT_EQ(finished[0].substr(0, expected.size()), expected);
    EXPECT_TRUE(finished[0].size() == expected.size() ||
                finished[0].substr(expected.size(), 2) == ": ")
        << finished[0];
  }
}

}  // namespace
