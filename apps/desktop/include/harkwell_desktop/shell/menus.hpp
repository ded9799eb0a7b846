#pragma once
// The desktop's native menus on GTK: the application menu bar packed at the top of the window and
// the tray icon's menu, both in the interface language. Built and used on the UI thread only.
// Every item carries its identifier as its widget name ("quit", "show", ...), the same in every
// language, so handlers and tests find items without reading captions.
#include <functional>
#include <string_view>

#include "harkwell_desktop/l10n.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace harkwell_desktop {

// What the application menu's items do; the shell fills them in. An empty function makes its item
// do nothing.
struct MenuActions {
  std::function<void()> about, quit, close_window, undo, redo, cut, copy, paste, select_all,
      fullscreen, minimize, zoom;
};

// The application menu bar in `lang`: "Harkwell" (about, quit), File (close_window), Edit (undo,
// redo, cut, copy, paste, select_all), View (fullscreen), Window (minimize, zoom, close_window),
// with the usual accelerators, which take effect in the window the bar is packed into. Returns a
// floating reference, as GTK's constructors do. Throws zc_core::Error naming the first item that
// could not be created.
GtkWidget* build_app_menu(const MenuActions& actions, l10n::Lang lang);

// The tray menu in `lang`: "show", "stop_all", "quit", plain items without accelerators;
// activating an item calls `on_item` with its identifier on the UI thread. Returns a floating
// reference. Throws zc_core::Error naming the first item that could not be created.
GtkWidget* build_tray_menu(std::function<void(std::string_view id)> on_item, l10n::Lang lang);

// Moves the items of `fresh` (a bar from build_app_menu) into `bar` in place of its own, with
// their accelerators, and destroys `fresh`: a language change keeps the bar's place in the window.
void replace_app_menu_items(GtkWidget* bar, GtkWidget* fresh);

// Opens the About panel ("Harkwell" and the program's version) beside `parent` (may be null);
// returns the panel, which destroys itself when closed.
GtkWidget* show_about(GtkWindow* parent);

}  // namespace harkwell_desktop
