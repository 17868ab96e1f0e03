/*
 * Builds the download window and carries user actions to the control host and the host's queue
 * messages back to the widgets. A download runs from start(), which locks the inputs and calls the
 * control, through on_thread_message(), which feeds show_progress(), to finished(), which unlocks
 * the inputs and shows the outcome. The flag running_ decides which messages and clicks count. A
 * close requested during a download is held back through closing_ until the end message or a timer
 * lets it through. With print_geometry set, the window also reports its state as flushed lines on
 * standard output.
 */
#include "gui/main_window.h"

#include <glibmm/main.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "host/progress_line.h"

namespace gui {

namespace {

// "&Properties..." as a GTK mnemonic label: "_Properties...".
std::string mnemonic_label(const std::string& name) {
  // GTK reads '_' as the mnemonic mark, so a literal one is doubled, while "&&" collapses to a
  // plain '&'. For example "Cut && &Paste_1" becomes "Cut & _Paste__1".
  std::string label;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The pair is tested before the single '&'; the other way round "&&" would turn into "__",
    // which GTK shows as an underscore.
    if (name[i] == '&' && i + 1 < name.size() && name[i + 1] == '&') {
      label += '&';
      ++i;
    } else if (name[i] == '&') {
      label += '_';
    } else if (name[i] == '_') {
      label += "__";
    } else {
      label += name[i];
    }
  }
  return label;
}

std::string rect_text(Gtk::Widget& widget) {
  const std::optional<RootRect> r = root_rect(widget.gobj());
  if (!r) return "none";
  return std::to_string(r->x) + "," + std::to_string(r->y) + "," + std::to_string(r->width) + "," +
         std::to_string(r->height);
}

}  // namespace

// ---- FaceArea

FaceArea::FaceArea(ControlHost& control) : control_(control) {
  // The face's own size twice over in width, as `quenlo face` draws by default.
  set_content_width(186);
  set_content_height(93);
  set_hexpand(true);
  set_vexpand(true);
  set_draw_func(sigc::mem_fun(*this, &FaceArea::draw));
}

// GTK gives the size in logical pixels, but the control renders into a tightly packed buffer of
// device pixels, three bytes each. At scale 2 a 186 by 93 area is rendered as 372 by 186. The
// result is then repacked into a Cairo surface.
void FaceArea::draw(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
  const int scale = get_scale_factor();
  const int w = width * scale;
  const int h = height * scale;
  if (w <= 0 || h <= 0) return;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  // When the control cannot draw, nothing is painted for this frame.
  if (!control_.draw(rgb.data(), w, h, w * 3)) return;
  auto surface = Cairo::ImageSurface::create(Cairo::Surface::Format::RGB24, w, h);
  // Cairo requires a flush before its pixel memory is touched directly and mark_dirty()
  // afterwards; without them it may work from stale contents.
  surface->flush();
  unsigned char* data = surface->get_data();
  const int stride = surface->get_stride();
  for (int y = 0; y < h; ++y) {
    // Rows are found through Cairo's own stride, which need not equal the row length of the packed
    // source.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    const std::uint8_t* src =
        rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 3;
    for (int x = 0; x < w; ++x, src += 3) {
      // An RGB24 pixel is one native-endian 32-bit word with red in bits 16 to 23, so source bytes
      // 0x12, 0x34, 0x56 give 0xff123456.
      row[x] = 0xff000000u | (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) |
               std::uint32_t{src[2]};
    }
  }
  surface->mark_dirty();
  // The device scale maps the surface back to logical units, so that 372 pixels at scale 2 cover
  // 186 units and are not enlarged a second time.
  cairo_surface_set_device_scale(surface->cobj(), scale, scale);
  cr->set_source(surface, 0, 0);
  cr->paint();
}

// ---- MainWindow

MainWindow::MainWindow(ControlHost& control, const GuiArgs& args)
    : control_(control), args_(args), presenter_(*this), face_(control) {
  set_title("Quenlo");
  set_default_size(480, 360);
  layout_.set_margin(12);

  url_label_.set_size_request(60, -1);
  url_label_.set_xalign(0.0f);
  url_.set_hexpand(true);
  url_.set_placeholder_text("http://example.test/file.iso");
  url_.set_text(args.url);
  url_row_.append(url_label_);
  url_row_.append(url_);

  dest_label_.set_size_request(60, -1);
  dest_label_.set_xalign(0.0f);
  dest_.set_hexpand(true);
  dest_.set_text(args.dest);
  dest_row_.append(dest_label_);
  dest_row_.append(dest_);
  dest_row_.append(choose_);

  progress_.set_show_text(true);
  progress_.set_text("Idle");
  status_.set_xalign(0.0f);
  status_.set_wrap(true);
  status_.set_selectable(true);

  buttons_.set_halign(Gtk::Align::END);
  buttons_.append(start_);
  buttons_.append(stop_);
  for (const Verb& verb : control_.verbs()) {
    auto* button = Gtk::make_managed<Gtk::Button>(mnemonic_label(verb.name), true);
    button->set_sensitive(verb.enabled);
    // The id is copied because the click handler outlives the loop's reference to the verb.
    const std::int32_t id = verb.id;
    button->signal_clicked().connect([this, id] { control_.do_verb(id); });
    buttons_.append(*button);
    // Remembered so that print_geometry() can report where this button is; the pointer stays null
    // when the control offers no such verb.
    if (id == kVerbProperties) properties_ = button;
  }

  layout_.append(url_row_);
  layout_.append(dest_row_);
  layout_.append(face_);
  layout_.append(progress_);
  layout_.append(status_);
  layout_.append(buttons_);
  set_child(layout_);

  start_.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::start));
  stop_.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::stop));
  choose_.signal_clicked().connect(sigc::mem_fun(*this, &MainWindow::choose_destination));
  // Connected ahead of the default handler, so that on_close() can return true and keep the window
  // open.
  signal_close_request().connect(sigc::mem_fun(*this, &MainWindow::on_close), false);
  set_running(false);

  presenter_.on_shown = [this](Gtk::Window& dialog) {
    if (args_.print_geometry) {
      std::printf("dialog shown: %s\n", dialog.get_title().c_str());
      std::fflush(stdout);
    }
  };
  presenter_.on_closed = [this](const std::string& title) {
    if (args_.print_geometry) {
      std::printf("dialog closed: %s\n", title.c_str());
      std::fflush(stdout);
    }
  };
  if (args_.print_geometry) {
    Glib::signal_timeout().connect(
        [this] {
          print_geometry();
          return true;
        },
        100);
  }
  if (args_.start) {
    // Deferred to an idle callback, so the download begins from the main loop and not from inside
    // the constructor.
    Glib::signal_idle().connect_once([this] { start(); });
  }
}

MainWindow::~MainWindow() = default;

// Keeps the flag and the widgets in step: Start, the chooser and editing are available while idle,
// Stop while running.
void MainWindow::set_running(bool running) {
  running_ = running;
  start_.set_sensitive(!running);
  stop_.set_sensitive(running);
  url_.set_editable(!running);
  dest_.set_editable(!running);
  choose_.set_sensitive(!running);
}

void MainWindow::start() {
  if (running_) return;
  const std::string url = url_.get_text();
  const std::string dest = dest_.get_text();
  if (url.empty() || dest.empty()) {
    status_.set_text("Enter a URL and where to save it.");
    return;
  }
  // The speed samples and the choice of progress event belong to one download, so both are cleared
  // before the next begins.
  speed_.reset();
  seen_progress64_ = false;
  progress_.set_fraction(0.0);
  progress_.set_text("Starting");
  status_.set_text("");
  // Must precede the call to the control: state and end messages are dropped while running_ is
  // false.
  set_running(true);
  control_.start_download(url, dest);
}

void MainWindow::stop() {
  // Leaves running_ set; the state changes when the control's end message reaches finished().
  if (running_) control_.stop_download();
}

void MainWindow::choose_destination() {
  // Replaces the dialog of an earlier choice. The response handler merely hides the dialog, so the
  // object is not destroyed during its own signal.
  chooser_ = std::make_unique<Gtk::FileChooserDialog>(*this, "Save the download as",
                                                      Gtk::FileChooser::Action::SAVE);
  chooser_->set_modal(true);
  chooser_->add_button("_Cancel", Gtk::ResponseType::CANCEL);
  chooser_->add_button("_Save", Gtk::ResponseType::ACCEPT);
  const std::string current = dest_.get_text();
  if (!current.empty()) {
    auto file = Gio::File::create_for_path(current);
    // A path such as "/tmp/a.iso" opens the chooser in /tmp with "a.iso" filled in; a path without
    // a parent leaves the folder alone.
    if (auto parent = file->get_parent()) chooser_->set_current_folder(parent);
    chooser_->set_current_name(file->get_basename());
  }
  chooser_->signal_response().connect([this](int response) {
    if (response == Gtk::ResponseType::ACCEPT) {
      if (auto file = chooser_->get_file()) dest_.set_text(file->get_path());
    }
    chooser_->hide();
  });
  chooser_->show();
}

void MainWindow::show_progress(std::int64_t done, std::int64_t total) {
  speed_.report(done, host::now_ms());
  // With a known total, 50 of 200 bytes sets the bar to 0.25, and the clamp holds a count beyond
  // the total at 1. Without one there is no fraction to show, so the bar pulses.
  if (total > 0) {
    progress_.set_fraction(
        std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0));
  } else {
    progress_.pulse();
  }
  progress_.set_text(host::format_progress(done, total, speed_.speed()));
  if (args_.print_geometry) {
    std::printf("progress %lld %lld\n", static_cast<long long>(done),
                static_cast<long long>(total));
    std::fflush(stdout);
  }
}

void MainWindow::finished(bool complete) {
  // Comes first because on_close() refuses to close while running_ is true, and the close() at the
  // end of this method passes through it.
  set_running(false);
  const std::int32_t code = control_.error_code();
  std::string text = control_.error_desc(code);
  const std::optional<std::string> detail = control_.error_detail();
  // The detail is added only when it says something the description does not.
  if (detail && !detail->empty() && *detail != text) text += ": " + *detail;
  status_.set_text(text);
  if (complete) progress_.set_fraction(1.0);
  std::printf("finished %d %s\n", code, text.c_str());
  std::fflush(stdout);
  if (args_.exit_when_done) {
    exit_status_ = code;
    closing_ = true;
  }
  if (closing_) close();
}

// Progress messages carry the bytes done in wparam and the total in lparam; the end message
// carries success as a nonzero wparam.
void MainWindow::on_thread_message(std::uint32_t id, std::uintptr_t wparam, std::intptr_t lparam) {
  switch (id) {
    case kMsgStarted:
      if (args_.print_geometry) {
        std::printf("started\n");
        std::fflush(stdout);
      }
      break;
    case kMsgProgress64:
      seen_progress64_ = true;
      show_progress(static_cast<std::int64_t>(wparam), static_cast<std::int64_t>(lparam));
      break;
    case kMsgProgress:
      if (!seen_progress64_) {
        show_progress(static_cast<std::int64_t>(wparam), static_cast<std::int64_t>(lparam));
      }
      break;
    case kMsgState:
      // A state message that arrives after the end must not overwrite the outcome text.
      if (running_) status_.set_text(control_.state());
      break;
    case kMsgFinished:
      // An end message with neither flag set belongs to no download the window is waiting for.
      if (running_ || closing_) finished(wparam != 0);
      break;
    default: break;
  }
}

void MainWindow::quit() {
  // The dialog runs a nested main loop, so it is closed first to let that loop return.
  presenter_.close_dialog();
  close();
}

bool MainWindow::on_close() {
  if (!running_) return false;  // closes
  // A running download is stopped first, so that its record stays for a resume and its file
  // is closed; the window closes when the download has ended (or after a grace period).
  closing_ = true;
  control_.stop_download();
  Glib::signal_timeout().connect_once(
      [this] {
        // Once the grace period is over, clearing the flag makes the next pass through on_close()
        // return false, which closes the window even though no end message came.
        running_ = false;
        close();
      },
      5000);
  return true;
}

void MainWindow::print_geometry() {
  const unsigned long xid = x11_window(static_cast<Gtk::Widget*>(this)->gobj());
  // There is no X11 window to report, so this tick prints nothing.
  if (xid == 0) return;
  char window[32];
  std::snprintf(window, sizeof window, "0x%lx", xid);
  std::string line = std::string("geometry window=") + window + " at=" + rect_text(*this) +
                     " face=" + rect_text(face_) + " start=" + rect_text(start_) +
                     " stop=" + rect_text(stop_) + " progress=" + rect_text(progress_);
  if (properties_ != nullptr) line += " properties=" + rect_text(*properties_);
  // The timer calls this every 100 ms; comparing with the last line prints a layout once until it
  // changes.
  if (line == last_geometry_) return;
  last_geometry_ = line;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace gui
