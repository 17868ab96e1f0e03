// Shows the control's property frames as GTK dialogs. While a presenter lives it is the
// platform's property frame handler: a frame becomes a modal window over the parent with a tab
// per page, each page laid out from its dialog resource (positions and sizes in dialog units
// of the dialog's font), and OK, Cancel and Apply buttons. The handler returns once the window
// is closed, as the Properties verb expects; the host's message queue keeps being pumped
// meanwhile, since GLib's main loop runs nested.
//
// Threads: made, used and destroyed on the GTK thread; frames are shown on it.
#pragma once

#include <gtkmm/window.h>

#include <functional>

namespace platform {
class PropertyFrame;
struct DialogTemplate;
}  // namespace platform

namespace gui {

class PropertyDialogPresenter {
 public:
  explicit PropertyDialogPresenter(Gtk::Window& parent);
  ~PropertyDialogPresenter();  // removes the handler
  PropertyDialogPresenter(const PropertyDialogPresenter&) = delete;
  PropertyDialogPresenter& operator=(const PropertyDialogPresenter&) = delete;

  // Closes the dialog being shown, if any, as Cancel does.
  void close_dialog();

  // Called with the dialog once it is shown, and with its title once it is closed.
  std::function<void(Gtk::Window& dialog)> on_shown;
  std::function<void(const std::string& title)> on_closed;

 private:
  void show(platform::PropertyFrame& frame);

  Gtk::Window& parent_;
  Gtk::Window* open_ = nullptr;  // the dialog being shown
};

// The dialog's base units in pixels for its font (the average width of a letter and the line
// height), by which dialog units convert: x pixels = x * base_x / 4, y pixels = y * base_y / 8.
struct BaseUnits {
  int x = 0;
  int y = 0;
};
BaseUnits dialog_base_units(Gtk::Widget& widget, const platform::DialogTemplate& dialog);

}  // namespace gui
