/*
 * Builds the menu bar and the tray menu in a given language, swaps the items of a live bar for
 * those of a newly built one, and opens the about dialog. Both builders collect widgets in a Sink
 * and return a floating root, which the container it is packed into then owns. The bar's
 * accelerator group travels as data on the bar, so the code that reacts to a window change or a
 * swap can find it. As everywhere in GTK, this must run on the UI thread.
 */
#include "harkwell_desktop/shell/menus.hpp"

#include <gtk/gtk.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zc_core/error.hpp"

#ifndef HARKWELL_APP_VERSION
#error "HARKWELL_APP_VERSION must be defined by the build"
#endif

namespace harkwell_desktop {

namespace {

using Captions = std::array<std::string_view, 8>;  // indexed by l10n::Lang::index()

// The position in each table picks the language, so all four tables must keep the same order. A
// table with too few captions would still compile and leave empty ones at its end.
constexpr Captions kAbout = {"About Harkwell",       "Acerca de Harkwell", "Über Harkwell",
                             "À propos de Harkwell", "Harkwell について",  "О программе Harkwell",
                             "关于 Harkwell",        "Sobre o Harkwell"};
constexpr Captions kTrayShow = {"Show Harkwell",     "Mostrar Harkwell", "Harkwell einblenden",
                                "Afficher Harkwell", "Harkwell を表示",  "Показать Harkwell",
                                "显示 Harkwell",     "Mostrar Harkwell"};
constexpr Captions kTrayStopAll = {"Stop all recordings",    "Detener todas las grabaciones",
                                   "Alle Aufnahmen stoppen", "Arrêter tous les enregistrements",
                                   "すべての録音を停止",     "Остановить все записи",
                                   "停止所有录音",           "Parar todas as gravações"};
constexpr Captions kTrayQuit = {"Quit", "Salir", "Beenden", "Quitter",
                                "終了", "Выйти", "退出",    "Sair"};

constexpr const char* kAccelKey = "harkwell-accel-group";

// Captions go in as plain labels: a caption's "_" is text, never a mnemonic.
GtkWidget* new_item(std::string_view id, std::string_view caption) {
  // A string_view need not end in a null byte, so GTK is given a std::string copy.
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(caption).c_str());
  if (item == nullptr) throw zc_core::Error("could not create the menu item " + std::string(id));
  // The name stays the same in every language. It isn't unique: "close_window" occurs in two menus
  // of the bar.
  gtk_widget_set_name(item, std::string(id).c_str());
  return item;
}

GtkWidget* new_separator() {
  GtkWidget* item = gtk_separator_menu_item_new();
  if (item == nullptr) throw zc_core::Error("could not create a menu separator");
  return item;
}

// The signal connection owns a heap copy of the action and deletes it when the connection goes, at
// the latest with the item. The caller's function may therefore end earlier.
void connect_action(GtkWidget* item, const std::function<void()>& action) {
  if (!action) return;
  g_signal_connect_data(
      item, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }),
      new std::function<void()>(action),
      [](gpointer fn, GClosure*) { delete static_cast<std::function<void()>*>(fn); },
      GConnectFlags{});
}

// Holds the widgets of a menu under construction until they are handed to GTK, so that a throw
// half way leaks nothing.
class Sink {
 public:
  ~Sink() {
    for (GtkWidget* w : pending_) {
      // Destroying detaches the widget from its parent and children; the reference taken in keep
      // holds its memory until the unref, even if destroying another kept widget has already
      // reached it.
      gtk_widget_destroy(w);
      g_object_unref(w);
    }
  }
  GtkWidget* keep(GtkWidget* w) {
    g_object_ref_sink(w);
    pending_.push_back(w);
    return w;
  }
  // Gives up ownership of everything kept; `root` is returned as a floating reference again.
  GtkWidget* release(GtkWidget* root) {
    // Every kept widget other than `root` must be attached beneath it by now, since dropping this
    // reference would otherwise free it.
    for (GtkWidget* w : pending_) {
      if (w != root) g_object_unref(w);
    }
    pending_.clear();
    // The reference from keep is not dropped but marked floating, so the container that takes
    // `root` adopts it instead of adding one that nobody releases.
    g_object_force_floating(G_OBJECT(root));
    return root;
  }

 private:
  std::vector<GtkWidget*> pending_;
};

// Borrows its texts and action, which must last until submenu has returned; connect_action makes
// the lasting copy. A key of 0 means no accelerator.
struct Entry {
  std::string_view id;  // empty: a separator
  std::string_view caption;
  const std::function<void()>* action = nullptr;
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

// Returns the title item with its menu attached. The item is still held only by the sink, so the
// caller must append it to the bar before releasing.
GtkWidget* submenu(Sink& sink, GtkAccelGroup* accel, std::string_view id, std::string_view title,
                   std::initializer_list<Entry> entries) {
  GtkWidget* menu = sink.keep(gtk_menu_new());
  if (menu == nullptr) throw zc_core::Error("could not create the menu " + std::string(id));
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  for (const Entry& e : entries) {
    GtkWidget* item = e.id.empty() ? new_separator() : new_item(e.id, e.caption);
    // The menu owns the item from here on, so the item itself needs no place in the sink.
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (e.action) connect_action(item, *e.action);
    if (e.key != 0)
      gtk_widget_add_accelerator(item, "activate", accel, e.key, e.mods, GTK_ACCEL_VISIBLE);
  }
  GtkWidget* top = sink.keep(new_item(id, title));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  return top;
}

GtkAccelGroup* accel_of(GtkWidget* bar) {
  return static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(bar), kAccelKey));
}

// The bar's accelerators work in the window it is packed into; they follow the bar when it moves.
void on_hierarchy_changed(GtkWidget* bar, GtkWidget* previous, gpointer) {
  GtkAccelGroup* accel = accel_of(bar);
  if (accel == nullptr) return;
  // The group leaves the old window first; otherwise its shortcuts would go on firing there after
  // the bar had moved.
  if (previous != nullptr && GTK_IS_WINDOW(previous))
    gtk_window_remove_accel_group(GTK_WINDOW(previous), accel);
  GtkWidget* top = gtk_widget_get_toplevel(bar);
  // For a widget outside any window gtk_widget_get_toplevel returns the topmost ancestor, possibly
  // the bar itself, hence the further checks.
  if (top != nullptr && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top))
    gtk_window_add_accel_group(GTK_WINDOW(top), accel);
}

}  // namespace

GtkWidget* build_app_menu(const MenuActions& a, l10n::Lang lang) {
  const auto i = lang.index();
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  Sink sink;
  GtkWidget* bar = sink.keep(gtk_menu_bar_new());
  if (bar == nullptr) throw zc_core::Error("could not create the application menu");
  GtkAccelGroup* accel = gtk_accel_group_new();
  // Hands the bar the only reference to the group, so a throw further down frees it along with the
  // bar.
  g_object_set_data_full(G_OBJECT(bar), kAccelKey, accel, g_object_unref);
  // If a later submenu throws, the sink still holds the earlier ones, which are not yet in the
  // bar, and destroys them.
  GtkWidget* const tops[] = {
      submenu(sink, accel, "app", "Harkwell",
              {{"about", kAbout[i], &a.about},
               {},
               {"quit", lang.menu_quit(), &a.quit, GDK_KEY_q, ctrl}}),
      submenu(sink, accel, "file", lang.menu_file(),
              {{"close_window", lang.menu_close_window(), &a.close_window, GDK_KEY_w, ctrl}}),
      submenu(sink, accel, "edit", lang.menu_edit(),
              {{"undo", lang.menu_undo(), &a.undo, GDK_KEY_z, ctrl},
               {"redo", lang.menu_redo(), &a.redo, GDK_KEY_z, ctrl_shift},
               {},
               {"cut", lang.menu_cut(), &a.cut, GDK_KEY_x, ctrl},
               {"copy", lang.menu_copy(), &a.copy, GDK_KEY_c, ctrl},
               {"paste", lang.menu_paste(), &a.paste, GDK_KEY_v, ctrl},
               {"select_all", lang.menu_select_all(), &a.select_all, GDK_KEY_a, ctrl}}),
      submenu(sink, accel, "view", lang.menu_view(),
              {{"fullscreen", lang.menu_fullscreen(), &a.fullscreen, GDK_KEY_F11}}),
      // The Window menu's Close Window shares the File menu's accelerator, shown once.
      submenu(sink, accel, "window", lang.menu_window(),
              {{"minimize", lang.menu_minimize(), &a.minimize},
               {"zoom", lang.menu_zoom(), &a.zoom},
               {},
               {"close_window", lang.menu_close_window(), &a.close_window}}),
  };
  for (GtkWidget* top : tops) gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  // Connected before the bar is in a window, so that the first packing already installs the
  // accelerators.
  g_signal_connect(bar, "hierarchy-changed", G_CALLBACK(on_hierarchy_changed), nullptr);
  gtk_widget_show_all(bar);
  return sink.release(bar);
}

GtkWidget* build_tray_menu(std::function<void(std::string_view id)> on_item, l10n::Lang lang) {
  const auto i = lang.index();
  Sink sink;
  GtkWidget* menu = sink.keep(gtk_menu_new());
  if (menu == nullptr) throw zc_core::Error("could not create the tray menu");
  // The three items share one callback, and with it any state it holds, which lives until the last
  // item's connection is gone.
  auto shared = std::make_shared<std::function<void(std::string_view)>>(std::move(on_item));
  const std::pair<std::string_view, std::string_view> items[] = {
      {"show", kTrayShow[i]}, {"stop_all", kTrayStopAll[i]}, {"quit", kTrayQuit[i]}};
  for (const auto& [id, caption] : items) {
    GtkWidget* item = new_item(id, caption);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // The captured id is a view of a string literal, so it outlives the menu. Choosing the second
    // item calls the callback with "stop_all".
    connect_action(item, [shared, id = id] {
      if (*shared) (*shared)(id);
    });
  }
  gtk_widget_show_all(menu);
  return sink.release(menu);
}

// Keeps `bar` in its place and moves only the items and the accelerator group. `fresh` is used up:
// the caller must not touch it afterwards.
void replace_app_menu_items(GtkWidget* bar, GtkWidget* fresh) {
  g_object_ref_sink(fresh);
  GtkWidget* top = gtk_widget_get_toplevel(bar);
  const bool in_window = top != nullptr && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top);
  // Must come before the bar's data is replaced below, after which the old group could no longer
  // be looked up and would stay on the window.
  if (GtkAccelGroup* old = accel_of(bar); old != nullptr && in_window)
    gtk_window_remove_accel_group(GTK_WINDOW(top), old);
  GList* old_items = gtk_container_get_children(GTK_CONTAINER(bar));
  // The list is a copy of the container's own, so destroying items while walking it is fine.
  for (GList* l = old_items; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old_items);
  GList* items = gtk_container_get_children(GTK_CONTAINER(fresh));
  for (GList* l = items; l != nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    // Removal drops the reference `fresh` held, perhaps the last one; this one carries the item,
    // with its handlers and submenu, over to `bar`.
    g_object_ref(item);
    gtk_container_remove(GTK_CONTAINER(fresh), item);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    g_object_unref(item);
  }
  g_list_free(items);
  GtkAccelGroup* accel = accel_of(fresh);
  if (accel != nullptr) {
    // Takes a reference of its own, because the one held by `fresh` goes when that bar is
    // destroyed.
    g_object_set_data_full(G_OBJECT(bar), kAccelKey, g_object_ref(accel), g_object_unref);
    // The bar has not changed windows, so no hierarchy signal will add the new group.
    if (in_window) gtk_window_add_accel_group(GTK_WINDOW(top), accel);
  }
  gtk_widget_destroy(fresh);
  g_object_unref(fresh);
  gtk_widget_show_all(bar);
}

// Returns at once with the dialog open. The pointer is good only until the user responds, as the
// response handler destroys the dialog.
GtkWidget* show_about(GtkWindow* parent) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* d = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(d, "Harkwell");
  gtk_about_dialog_set_version(d, HARKWELL_APP_VERSION);
  gtk_about_dialog_set_logo_icon_name(d, nullptr);
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(about), parent);
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
  return about;
}

}  // namespace harkwell_desktop
