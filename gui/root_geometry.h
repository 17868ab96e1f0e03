// Where a widget is on the screen, in root-window coordinates, for tests that take
// screenshots and click buttons. Only X11 surfaces have root coordinates; elsewhere there is no
// answer.
//
// Threads: the GTK thread.
#pragma once

#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace gui {

struct RootRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const RootRect&) const = default;
};

// The widget's allocation in root-window pixels; nullopt when it is not shown on an X11
// surface.
std::optional<RootRect> root_rect(GtkWidget* widget);

// The X11 window of the widget's toplevel surface; 0 when there is none.
unsigned long x11_window(GtkWidget* widget);

}  // namespace gui
