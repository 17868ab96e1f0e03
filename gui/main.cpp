// quenlo-gui: a desktop host of the Quenlo control in a GTK window.
#include <gtkmm/application.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/control_host.h"
#include "gui/gui_args.h"
#include "gui/main_window.h"
#include "gui/message_source.h"

int main(int argc, char** argv) {
  gui::GuiArgs args;
  std::string error;
  if (!gui::parse_gui_args(std::vector<std::string>(argv + 1, argv + argc), &args, &error)) {
    std::fprintf(stderr, "quenlo-gui: %s\n%s", error.c_str(), gui::kUsage);
    return gui::kExitUsage;
  }
  if (args.help) {
    std::fputs(gui::kUsage, stdout);
    return 0;
  }

  // The control lives on this thread, which GTK's main loop runs on.
  gui::ControlHost control;
  if (!control.create(&error)) {
    std::fprintf(stderr, "quenlo-gui: %s\n", error.c_str());
    return gui::kExitNoControl;
  }

  auto app = Gtk::Application::create("org.quenlo.Gui", Gio::Application::Flags::NON_UNIQUE);
  std::unique_ptr<gui::MainWindow> window;
  std::optional<gui::MessageSource> pump;
  app->signal_activate().connect([&] {
    if (window) return;
    window = std::make_unique<gui::MainWindow>(control, args);
    pump.emplace([&](const platform::Message& m) {
      if (window) window->on_thread_message(m.id, m.wparam, m.lparam);
    });
    app->add_window(*window);
    window->present();
  });
  // GTK sees only the program's name: the arguments are ours.
  const int status = app->run(1, argv);
  const int exit_status = window ? window->exit_status() : status;
  pump.reset();
  window.reset();
  return exit_status;
}
