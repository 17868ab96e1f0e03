/*
 * Finds where a widget lies on an X11 screen by asking GTK for its bounds and the X server for the
 * matching root position. Both functions go from the widget to its native and then to its surface,
 * and give up with an empty answer when a step fails or the surface is not X11. Builds without X11
 * support return the empty answer directly.
 */
#include "gui/root_geometry.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace gui {

std::optional<RootRect> root_rect(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GtkNative* native = gtk_widget_get_native(widget);
  if (native == nullptr) return std::nullopt;
  GdkSurface* surface = gtk_native_get_surface(native);
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  graphene_rect_t bounds;
  // Bounds are relative to the native widget, in logical pixels.
  if (!gtk_widget_compute_bounds(widget, GTK_WIDGET(native), &bounds)) return std::nullopt;
  // The native widget sits inside its surface after the client-side shadow.
  double sx = 0;
  double sy = 0;
  gtk_native_get_surface_transform(native, &sx, &sy);
  const double scale = gdk_surface_get_scale_factor(surface);
  Display* display = GDK_SURFACE_XDISPLAY(surface);
  const Window xid = gdk_x11_surface_get_xid(surface);
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  // The offset is added before scaling, as both are logical: origin 10 with offset 14 at scale 2
  // gives device pixel 48.
  const int x = static_cast<int>((bounds.origin.x + sx) * scale);
  const int y = static_cast<int>((bounds.origin.y + sy) * scale);
  // The server does this step because it knows where the window sits; a zero result means no
  // translation was possible.
  if (!XTranslateCoordinates(display, xid, DefaultRootWindow(display), x, y, &root_x, &root_y,
                             &child)) {
    return std::nullopt;
  }
  return RootRect{root_x, root_y, static_cast<int>(bounds.size.width * scale),
                  static_cast<int>(bounds.size.height * scale)};
#else
  (void)widget;
  return std::nullopt;
#endif
}

unsigned long x11_window(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GtkNative* native = gtk_widget_get_native(widget);
  if (native == nullptr) return 0;
  GdkSurface* surface = gtk_native_get_surface(native);
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return 0;
  return gdk_x11_surface_get_xid(surface);
#else
  (void)widget;
  return 0;
#endif
}

}  // namespace gui
