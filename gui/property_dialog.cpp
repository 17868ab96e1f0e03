#include "gui/property_dialog.h"

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/fixed.h>
#include <gtkmm/label.h>
#include <gtkmm/notebook.h>
#include <pangomm/layout.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/drawing/property_frame.h"

namespace gui {

namespace {

// Fonts of old dialog resources that fontconfig does not know by name.
std::string font_family(const std::string& face) {
  // The old faces keep their name with a fallback, so "Tahoma" becomes "Tahoma, Sans", while an
  // empty name becomes plain "Sans".
  if (face.empty() || face == "MS Sans Serif" || face == "MS Shell Dlg" || face == "Tahoma") {
    return face.empty() ? "Sans" : face + ", Sans";
  }
  return face;
}

Pango::FontDescription dialog_font(const platform::DialogTemplate& dialog) {
  Pango::FontDescription font(font_family(dialog.font));
  // Pango counts font sizes in PANGO_SCALE units per point; a missing or nonpositive point size
  // falls back to 8.
  font.set_size((dialog.point_size > 0 ? dialog.point_size : 8) * PANGO_SCALE);
  return font;
}

// Scales and rounds to the nearest pixel by adding half the divisor: 7 units at base 6 per 4 give
// (42 + 2) / 4 = 11, for an exact 10.5. Horizontal units use 4 as divisor, vertical ones 8.
int dlu(int units, int base, int per) { return (units * base + per / 2) / per; }

// One page's dialog as fixed-position widgets.
Gtk::Widget* build_page(Gtk::Widget& host, const platform::DialogTemplate& dialog) {
  const BaseUnits base = dialog_base_units(host, dialog);
  auto* fixed = Gtk::make_managed<Gtk::Fixed>();
  fixed->set_size_request(dlu(dialog.cx, base.x, 4), dlu(dialog.cy, base.y, 8));
  const Pango::FontDescription font = dialog_font(dialog);
  auto attributes = Pango::AttrList();
  auto font_attr = Pango::Attribute::create_attr_font_desc(font);
  attributes.insert(font_attr);
  for (const platform::DialogItem& item : dialog.items) {
    Gtk::Widget* widget = nullptr;
    if (item.kind == "static") {
      auto* label = Gtk::make_managed<Gtk::Label>(item.text);
      label->set_wrap(true);
      label->set_wrap_mode(Pango::WrapMode::WORD);
      // Wrapped at the item's width: GTK measures a wrapping label's height at its own
      // minimum width, which its width in characters sets.
      const int chars = std::max(1, dlu(item.cx, base.x, 4) / base.x);
      // The width in characters is the pixel width over the base unit: an item 100 units wide at
      // base 6 is 150 pixels, or 25 characters.
      label->set_width_chars(chars);
      label->set_max_width_chars(chars);
      label->set_xalign(0.0f);
      label->set_yalign(0.0f);
      label->set_attributes(attributes);
      widget = label;
    } else if (item.kind == "edit") {
      auto* entry = Gtk::make_managed<Gtk::Entry>();
      entry->set_text(item.text);
      widget = entry;
    } else {
      auto* button = Gtk::make_managed<Gtk::Button>(item.text);
      widget = button;
    }
    widget->set_size_request(dlu(item.cx, base.x, 4), dlu(item.cy, base.y, 8));
    // Items without the visible style are still created and placed, but stay hidden.
    widget->set_visible((item.style & platform::kWsVisible) != 0);
    fixed->put(*widget, dlu(item.x, base.x, 4), dlu(item.y, base.y, 8));
  }
  return fixed;
}

}  // namespace

// Measures the 52 letters together and halves the width per 26 with rounding: 338 pixels give (13
// + 1) / 2 = 7. Neither unit drops below 1, which also keeps build_page() from dividing by zero.
BaseUnits dialog_base_units(Gtk::Widget& widget, const platform::DialogTemplate& dialog) {
  auto layout = widget.create_pango_layout("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  layout->set_font_description(dialog_font(dialog));
  int width = 0;
  int height = 0;
  layout->get_pixel_size(width, height);
  return BaseUnits{std::max(1, (width / 26 + 1) / 2), std::max(1, height)};
}

PropertyDialogPresenter::PropertyDialogPresenter(Gtk::Window& parent) : parent_(parent) {
  // The handler captures this, so the destructor replaces it with an empty one before the
  // presenter is gone.
  platform::set_property_frame_handler([this](platform::PropertyFrame& frame) { show(frame); });
}

PropertyDialogPresenter::~PropertyDialogPresenter() { platform::set_property_frame_handler({}); }

void PropertyDialogPresenter::close_dialog() {
  if (open_ != nullptr) open_->close();
}

// Runs synchronously: the frame and the local dialog are captured by reference in the signal
// handlers, which works because this method does not return until the nested loop has ended.
void PropertyDialogPresenter::show(platform::PropertyFrame& frame) {
  // A single page is the dialog itself, titled by its caption; several pages share the
  // frame's caption.
  const std::string title = frame.page_count() == 1 ? frame.page(0).caption() : frame.caption();
  Gtk::Window dialog;
  dialog.set_title(title);
  dialog.set_transient_for(parent_);
  dialog.set_modal(true);
  dialog.set_resizable(false);
  // Closing must hide the window and not destroy it, since it is a local object and its hide
  // signal is what ends the loop.
  dialog.set_hide_on_close(true);

  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  content->set_margin(8);
  auto* tabs = Gtk::make_managed<Gtk::Notebook>();
  for (std::size_t i = 0; i < frame.page_count(); ++i) {
    platform::PropertyPage& page = frame.page(i);
    tabs->append_page(*build_page(dialog, page.dialog()), page.caption());
  }
  content->append(*tabs);

  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  buttons->set_halign(Gtk::Align::END);
  auto* ok = Gtk::make_managed<Gtk::Button>("OK");
  auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
  auto* apply = Gtk::make_managed<Gtk::Button>("_Apply", true);
  buttons->append(*ok);
  buttons->append(*cancel);
  buttons->append(*apply);
  content->append(*buttons);
  dialog.set_child(*content);
  dialog.set_default_widget(*ok);

  auto any_dirty = [&frame] {
    for (std::size_t i = 0; i < frame.page_count(); ++i) {
      if (frame.page(i).is_dirty()) return true;
    }
    return false;
  };
  // Apply starts out enabled only if a page already has changes, and is judged again after each
  // apply.
  apply->set_sensitive(any_dirty());

  auto loop = Glib::MainLoop::create();
  ok->signal_clicked().connect([&] {
    frame.apply();
    dialog.close();
  });
  cancel->signal_clicked().connect([&] { dialog.close(); });
  apply->signal_clicked().connect([&] {
    frame.apply();
    apply->set_sensitive(any_dirty());
  });
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [&](guint key, guint, Gdk::ModifierType) {
        if (key != GDK_KEY_Escape) return false;
        dialog.close();
        return true;
      },
      false);
  dialog.add_controller(keys);
  dialog.signal_hide().connect([&] { loop->quit(); });

  // Published before the loop runs, so that close_dialog() can reach the window from a callback
  // inside it, and cleared once the loop returns.
  open_ = &dialog;
  dialog.present();
  if (on_shown) on_shown(dialog);
  loop->run();
  open_ = nullptr;
  if (on_closed) on_closed(title);
}

}  // namespace gui
