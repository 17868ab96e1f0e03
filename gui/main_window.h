// The quenlo-gui window: a URL field and a destination chooser, Start and Stop, the control's
// face drawn by the control itself at the widget's size, a progress bar with bytes, speed and
// time left, the outcome with its detail, and a button for each of the control's verbs (the
// Properties verb opens the property page as a dialog).
//
// Threads: the GTK thread only.
#pragma once

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gui/control_host.h"
#include "gui/gui_args.h"
#include "gui/property_dialog.h"
#include "gui/root_geometry.h"
#include "host/progress_line.h"

namespace gui {

// The control's face: redrawn by the control (IViewObject::Draw) at the widget's size in
// device pixels whenever GTK draws it, so that a resize stretches it.
class FaceArea : public Gtk::DrawingArea {
 public:
  explicit FaceArea(ControlHost& control);

 private:
  void draw(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height);

  ControlHost& control_;
};

class MainWindow : public Gtk::ApplicationWindow {
 public:
  MainWindow(ControlHost& control, const GuiArgs& args);
  ~MainWindow() override;

  // Handles a thread message of the host's queue (the control's events).
  void on_thread_message(std::uint32_t id, std::uintptr_t wparam, std::intptr_t lparam);

  // Ends the program as closing the window does, also from within a property dialog: a
  // running download is stopped first. For SIGINT and SIGTERM.
  void quit();

  // The exit status for the program: the download's code once it ended with --exit-when-done.
  int exit_status() const { return exit_status_; }

 private:
  void start();
  void stop();
  void choose_destination();
  void show_progress(std::int64_t done, std::int64_t total);
  void finished(bool complete);
  void set_running(bool running);
  bool on_close();
  void print_geometry();

  ControlHost& control_;
  const GuiArgs args_;
  PropertyDialogPresenter presenter_;

  Gtk::Box layout_{Gtk::Orientation::VERTICAL, 8};
  Gtk::Box url_row_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Label url_label_{"URL"};
  Gtk::Entry url_;
  Gtk::Box dest_row_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Label dest_label_{"Save to"};
  Gtk::Entry dest_;
  Gtk::Button choose_{"Choose…"};
  FaceArea face_;
  Gtk::ProgressBar progress_;
  Gtk::Label status_;
  Gtk::Box buttons_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Button start_{"_Start", true};
  Gtk::Button stop_{"S_top", true};
  Gtk::Button* properties_ = nullptr;  // the Properties verb's button, when the control has it
  std::unique_ptr<Gtk::FileChooserDialog> chooser_;

  host::SpeedMeter speed_;
  bool running_ = false;
  bool seen_progress64_ = false;  // exact counts arrive; the 32-bit event is then ignored
  bool closing_ = false;          // the window waits for the stopped download to end
  int exit_status_ = 0;
  std::string last_geometry_;
};

}  // namespace gui
