#pragma once
// The tray icon "main-tray" as a StatusNotifier item (Ayatana AppIndicator) with the program's
// template icon and a menu from build_tray_menu. Created, used and destroyed on the UI thread;
// not copyable.
#include <filesystem>
#include <functional>

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;

namespace harkwell_desktop {

class Tray {
 public:
  // Writes the embedded icon to <cache_dir>/tray/harkwell-tray.png (the indicator takes a file,
  // not bytes) and shows the item titled "Harkwell" with `menu` (whose floating reference it
  // takes). The item registers with a StatusNotifier watcher whenever one is on the session bus,
  // now or later; without one nothing is shown (no status-icon fallback). Throws zc_core::Error
  // when the icon cannot be decoded or written or the indicator cannot be created.
  Tray(GtkWidget* menu, const std::filesystem::path& cache_dir);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the menu (after a language change); the old menu is destroyed.
  void set_menu(GtkWidget* menu);
  // Whether a StatusNotifier watcher has accepted the item; false until it has, and again once
  // the watcher leaves (then panels without one show nothing, and closing the window should
  // iconify it instead of hiding it).
  bool host_connected() const { return connected_; }
  // Called on the UI thread with the new state whenever host_connected changes.
  void on_connection_changed(std::function<void(bool)> listener);
  // The icon file the indicator shows.
  const std::filesystem::path& icon_file() const { return icon_file_; }

 private:
  static void connection_changed(AppIndicator*, int connected, void* self);

  GDBusConnection* bus_ = nullptr;  // the session bus, taken before the indicator (may be null)
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::filesystem::path icon_file_;
  bool connected_ = false;
  std::function<void(bool)> listener_;
};

}  // namespace harkwell_desktop
