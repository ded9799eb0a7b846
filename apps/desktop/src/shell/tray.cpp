#include "harkwell_desktop/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include "tray_icon_data.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_core/error.hpp"
#include "zc_runtime/log.hpp"

namespace harkwell_desktop {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIconName = "harkwell-tray";
constexpr int kIconSize = 44;

// Decodes the embedded icon before it is offered to a panel: a panel that cannot read it shows an
// empty slot and says nothing.
void check_icon() {
  const auto png = tray_icon::png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) throw zc_core::Error("could not decode the tray icon");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (ok) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    ok = pixbuf != nullptr && gdk_pixbuf_get_width(pixbuf) == kIconSize &&
         gdk_pixbuf_get_height(pixbuf) == kIconSize && gdk_pixbuf_get_has_alpha(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(loader);
  if (!ok) throw zc_core::Error("could not decode the tray icon");
}

// Through a temporary file and a rename, so a second instance never shows a half-written icon.
fs::path write_icon(const fs::path& cache_dir) {
  const fs::path dir = cache_dir / "tray";
  const fs::path file = dir / (std::string(kIconName) + ".png");
  const fs::path temp = dir / (std::string(kIconName) + ".png.part");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw zc_core::Error("could not write the tray icon: " + ec.message());
  const auto png = tray_icon::png();
  try {
    zc_core::config::write_private_bytes(
        temp, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  } catch (const zc_core::config::IoError&) {
    throw zc_core::Error("could not write the tray icon");
  }
  fs::rename(temp, file, ec);
  if (ec) throw zc_core::Error("could not write the tray icon: " + ec.message());
  return file;
}

// The indicator without the library's GtkStatusIcon fallback. With no StatusNotifier watcher on the
// bus the library makes a status icon 100 ms later and looks for our theme path in GTK's icon
// search path with a loop that reads past the end of that array
// (tests/sanitizers/appindicator_overread.c shows it); under AddressSanitizer's allocator the read
// can reach unmapped memory. The tray needs no fallback: without a watcher it shows nothing and
// the window iconifies instead of hiding (host_connected()).
GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "HarkwellTrayIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = nullptr;
        indicator_class->unfallback = nullptr;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

// The indicator asks for its session bus connection and starts watching for a StatusNotifier
// watcher's name as it is made, both answered through GLib's worker threads in no fixed order;
// when the watch's answer comes first it asks for the watcher on a connection it does not have
// yet, and never registers (nor hears of the watcher again until that watcher restarts). The
// watch needs this thread's loop for a further round trip before it can get that far. So right
// after the indicator is made, a request of our own, queued on the worker threads behind the
// indicator's two, is waited for here without running this thread's loop: by then the
// indicator's connection is in that loop's queue ahead of the watch's next step.
void let_bus_requests_through() {
  GMainContext* own = g_main_context_new();
  g_main_context_push_thread_default(own);
  bool done = false;
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer done_flag) {
        if (GDBusConnection* c = g_bus_get_finish(result, nullptr)) g_object_unref(c);
        *static_cast<bool*>(done_flag) = true;
      },
      &done);
  while (!done) g_main_context_iteration(own, TRUE);
  g_main_context_pop_thread_default(own);
  g_main_context_unref(own);
}

// What app_indicator_new_with_path does, for our subclass.
AppIndicator* new_indicator(const char* id, const char* icon_name, const char* theme_path) {
  auto* categories =
      static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const GEnumValue* category =
      g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  void* indicator = g_object_new(indicator_type(), "id", id, "category", category->value_nick,
                                 "icon-name", icon_name, "icon-theme-path", theme_path, nullptr);
  g_type_class_unref(categories);
  return static_cast<AppIndicator*>(indicator);
}

}  // namespace

Tray::Tray(GtkWidget* menu, const fs::path& cache_dir) {
  // Ours from here on, also when the tray cannot be made.
  menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  try {
    check_icon();
    icon_file_ = write_icon(cache_dir);
    // The indicator asks for the session bus without waiting and may hear of a watcher before
    // that answer comes, registering on a connection it does not have yet. Connected here
    // first, the process's bus is there as soon as the indicator asks. No bus: no panel.
    GError* bus_error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (bus_ == nullptr) {
      zc_runtime::logger("harkwell_desktop")
          ->warn("no session bus for the tray: {}", bus_error ? bus_error->message : "unknown");
      if (bus_error != nullptr) g_error_free(bus_error);
    }
    // The icon goes by name with its folder as the theme path: panels in another process read
    // the file themselves.
    indicator_ = new_indicator("main-tray", kIconName, icon_file_.parent_path().c_str());
    if (indicator_ == nullptr) throw zc_core::Error("could not create the tray icon");
    if (bus_ != nullptr) let_bus_requests_through();
  } catch (...) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    if (bus_ != nullptr) g_object_unref(bus_);
    throw;
  }
  app_indicator_set_title(indicator_, "Harkwell");
  app_indicator_set_icon_full(indicator_, kIconName, "Harkwell");
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(&Tray::connection_changed), this);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (bus_ != nullptr) g_object_unref(bus_);
}

void Tray::set_menu(GtkWidget* menu) {
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = menu;
}

void Tray::on_connection_changed(std::function<void(bool)> listener) {
  listener_ = std::move(listener);
}

void Tray::connection_changed(AppIndicator*, int connected, void* self) {
  auto* tray = static_cast<Tray*>(self);
  tray->connected_ = connected != 0;
  if (tray->listener_) tray->listener_(tray->connected_);
}

}  // namespace harkwell_desktop
