/*
 * Gives windows their icon and carries a window's size, position and maximized state from one run
 * to the next. rememberPlacement loads and fits the kept values, applies them, then hands one
 * Tracked record to three signal handlers. Two of them update it as the window changes, and the
 * last writes it out on destroy, if anything was recorded. The window owns the record, so it
 * outlives the handlers' use of it.
 */
#include "shell/window/looks.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "shell/window/placement.h"

namespace nx7::shell::window {

namespace {

// A flat-field panel seen from the front: a lit disc in a dark ring.
GdkPixbuf* builtInIcon() {
  constexpr int kSize = 64;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  if (!pb) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Distance from the pixel's centre to the icon's centre: (32, 32) gives about 0.7 and is
      // lit, (4, 32) gives about 27.5 and is ring, (0, 0) gives about 44.5 and stays transparent.
      const double r = std::hypot(x + 0.5 - kSize / 2.0, y + 0.5 - kSize / 2.0);
      // Rows are stepped by the stride, because a pixbuf may pad them beyond 4 * kSize bytes.
      guchar* p = px + y * stride + x * 4;
      guchar rgba[4] = {0, 0, 0, 0};
      if (r < 22) {
        rgba[0] = 238, rgba[1] = 242, rgba[2] = 255, rgba[3] = 255;
      } else if (r < 31) {
        rgba[0] = 16, rgba[1] = 22, rgba[2] = 39, rgba[3] = 255;
      }
      for (int i = 0; i < 4; ++i) p[i] = rgba[i];
    }
  }
  return pb;
}

std::vector<Rect> monitors(GtkWindow* win) {
  std::vector<Rect> out;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

// Only X11 tells a window where it is; elsewhere the desktop places it.
bool knowsPosition(GtkWindow* win) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  return display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

struct Tracked {
  std::filesystem::path dataDir;
  Placement now;
  bool changed = false;
};

gboolean onConfigure(GtkWidget* w, GdkEvent*, gpointer p) {
  auto* t = static_cast<Tracked*>(p);
  // A maximized window keeps the size it goes back to.
  if (!t->now.maximized) {
    gtk_window_get_size(GTK_WINDOW(w), &t->now.width, &t->now.height);
    // Without a known position the loaded one stays, so a session outside X11 doesn't erase it.
    if (knowsPosition(GTK_WINDOW(w))) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w), &x, &y);
      t->now.position = {x, y};
    }
    t->changed = true;
  }
  // FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

gboolean onState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* t = static_cast<Tracked*>(p);
  t->now.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  t->changed = true;
  return FALSE;
}

void onGone(GtkWidget*, gpointer p) {
  auto* t = static_cast<Tracked*>(p);
  // With no event recorded, the kept file is left as it was.
  if (!t->changed) return;
  if (auto r = savePlacement(t->dataDir, t->now); !r) {
    std::fprintf(stderr, "nx7-control-panel: the window's place could not be kept: %s\n", r.error().message().c_str());
  }
}

}  // namespace

void setProgramIcon() {
  gtk_window_set_default_icon_name(kIconName);
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kIconName)) return;
  if (GdkPixbuf* pb = builtInIcon()) {
    gtk_window_set_default_icon(pb);
    // GTK holds its own reference to the default icon, so the one from builtInIcon is released
    // here.
    g_object_unref(pb);
  }
}

void rememberPlacement(GtkWindow* win, const std::filesystem::path& dataDir) {
  auto* t = new Tracked{dataDir, fitPlacement(loadPlacement(dataDir), monitors(win))};
  // Freed when the window is finalized, which comes after "destroy", so onGone can still read it.
  g_object_set_data_full(G_OBJECT(win), "nx7-placement", t, [](gpointer p) { delete static_cast<Tracked*>(p); });
  // Set even for a maximized window, so that it has a size to go back to.
  gtk_window_set_default_size(win, t->now.width, t->now.height);
  if (t->now.position) gtk_window_move(win, t->now.position->first, t->now.position->second);
  if (t->now.maximized) gtk_window_maximize(win);
  g_signal_connect(win, "configure-event", G_CALLBACK(onConfigure), t);
  g_signal_connect(win, "window-state-event", G_CALLBACK(onState), t);
  g_signal_connect(win, "destroy", G_CALLBACK(onGone), t);
}

}  // namespace nx7::shell::window
