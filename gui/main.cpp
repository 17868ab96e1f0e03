// quenlo-gui: a desktop host of the Quenlo control in a GTK window.
#include <glib-unix.h>
#include <gtkmm/application.h>

#include <csignal>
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
  // Ctrl-C or a termination request stops a running download first, so that its record and
  // file are left for a resume, then closes the window.
  for (const int signal : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto& w = *static_cast<std::unique_ptr<gui::MainWindow>*>(data);
          if (w) w->quit();
          return G_SOURCE_CONTINUE;
        },
        &window);
  }
  // GTK sees only the program's name: the arguments are ours.
  const int status = app->run(1, argv);
  const int exit_status = window ? window->exit_status() : status;
  pump.reset();
  window.reset();
  return exit_status;
}
