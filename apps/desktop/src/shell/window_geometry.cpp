#include "harkwell_desktop/shell/window_geometry.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zc_core/error.hpp"
#include "zc_runtime/log.hpp"

namespace harkwell_desktop::window_geometry {

namespace fs = std::filesystem;

namespace {

// How long the geometry must rest before it is written: a drag or a maximize animation sends a
// burst of changes, and only where it ends matters.
constexpr guint kSettleMs = 400;

// What the window is tracked by while it lives.
struct Tracker {
  fs::path data_dir;
  WindowGeometry geometry;
  std::optional<WindowGeometry> written;
  guint timer = 0;
};

void write_now(Tracker& t) {
  if (t.written == t.geometry || t.geometry.width <= 0 || t.geometry.height <= 0) return;
  try {
    save(t.data_dir, t.geometry);
    t.written = t.geometry;
  } catch (const std::exception& e) {
    zc_runtime::logger("harkwell_desktop")->warn("The window's size was not kept: {}", e.what());
  }
}

gboolean on_settled(gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  t->timer = 0;
  write_now(*t);
  return G_SOURCE_REMOVE;
}

void changed(Tracker& t) {
  if (t.timer != 0) g_source_remove(t.timer);
  t.timer = g_timeout_add(kSettleMs, on_settled, &t);
}

// The window's size while it is neither maximized nor full screen is the one to restore.
bool plain(GtkWindow* window) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  if (!w) return !gtk_window_is_maximized(window);
  const GdkWindowState state = gdk_window_get_state(w);
  return (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                   GDK_WINDOW_STATE_TILED)) == 0;
}

// The work area of the monitor the window will open on (the primary one, else the first).
std::optional<GdkRectangle> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  auto* window = GTK_WINDOW(widget);
  if (!plain(window)) return FALSE;
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  if (width != t->geometry.width || height != t->geometry.height) {
    t->geometry.width = width;
    t->geometry.height = height;
    changed(*t);
  }
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (maximized != t->geometry.maximized) {
    t->geometry.maximized = maximized;
    changed(*t);
  }
  return FALSE;
}

// What is still unwritten is written as the window goes.
void on_destroy(GtkWidget*, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  if (t->timer != 0) {
    g_source_remove(t->timer);
    t->timer = 0;
  }
  write_now(*t);
}

void forget(gpointer data, GObject*) {
  delete static_cast<Tracker*>(data);
}

}  // namespace

fs::path state_file(const fs::path& data_dir) {
  return data_dir / "window_state.json";
}

std::optional<WindowGeometry> load(const fs::path& data_dir) {
  std::ifstream in(state_file(data_dir));
  if (!in) return std::nullopt;
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto width = doc.find("width");
  const auto height = doc.find("height");
  if (width == doc.end() || height == doc.end() || !width->is_number_integer() ||
      !height->is_number_integer())
    return std::nullopt;
  const auto w = width->get<std::int64_t>(), h = height->get<std::int64_t>();
  constexpr std::int64_t kLargest = 1 << 16;
  if (w <= 0 || h <= 0 || w > kLargest || h > kLargest) return std::nullopt;
  WindowGeometry g;
  g.width = static_cast<int>(w);
  g.height = static_cast<int>(h);
  const auto maximized = doc.find("maximized");
  g.maximized = maximized != doc.end() && maximized->is_boolean() && maximized->get<bool>();
  return g;
}

void save(const fs::path& data_dir, const WindowGeometry& geometry) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) throw zc_core::Error("the data folder is missing");
  const nlohmann::json doc = {
      {"height", geometry.height}, {"maximized", geometry.maximized}, {"width", geometry.width}};
  const fs::path file = state_file(data_dir);
  fs::path fresh = file;
  fresh += ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out << doc.dump() << '\n';
    out.close();
    if (!out) {
      fs::remove(fresh, ec);
      throw zc_core::Error("could not write " + fresh.string());
    }
  }
  fs::rename(fresh, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    throw zc_core::Error("could not replace " + file.string() + ": " + ec.message());
  }
}

WindowGeometry fit(WindowGeometry g, int area_width, int area_height, int min_width,
                   int min_height) {
  if (area_width > 0) g.width = std::min(g.width, area_width);
  if (area_height > 0) g.height = std::min(g.height, area_height);
  g.width = std::max(g.width, std::min(min_width, area_width > 0 ? area_width : min_width));
  g.height = std::max(g.height, std::min(min_height, area_height > 0 ? area_height : min_height));
  return g;
}

void keep(GtkWindow* window, const fs::path& data_dir, int min_width, int min_height) {
  auto* tracker = new Tracker{data_dir, {}, std::nullopt, 0};
  gtk_window_get_default_size(window, &tracker->geometry.width, &tracker->geometry.height);
  if (auto stored = load(data_dir)) {
    tracker->written = *stored;
    WindowGeometry shown = *stored;
    if (auto area = work_area()) shown = fit(shown, area->width, area->height, min_width, min_height);
    gtk_window_set_default_size(window, shown.width, shown.height);
    if (shown.maximized) gtk_window_maximize(window);
    tracker->geometry = shown;
  }
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), tracker);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), tracker);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), tracker);
  g_object_weak_ref(G_OBJECT(window), forget, tracker);
}

}  // namespace harkwell_desktop::window_geometry
