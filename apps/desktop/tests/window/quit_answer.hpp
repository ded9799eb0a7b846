#pragma once
// Answering the question a quit asks while recordings run, as a user does, for the window tests.
// Every function runs on the UI thread.
#include <gtk/gtk.h>

#include <string>

namespace harkwell_desktop::window_testing::quit_answer {

// The question's dialog while it is shown, else null.
inline GtkWidget* shown_question() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
        std::string(gtk_widget_get_name(GTK_WIDGET(w->data))) == "quit-question")
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

// The widget named `name` inside `root` (menu items' submenus included), depth first; null when
// there is none.
inline GtkWidget* named(GtkWidget* root, const std::string& name) {
  if (gtk_widget_get_name(root) == name) return root;
  GtkWidget* found = nullptr;
  if (GTK_IS_MENU_ITEM(root)) {
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root))) found = named(sub, name);
  } else if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c && !found; c = c->next) found = named(GTK_WIDGET(c->data), name);
    g_list_free(children);
  }
  return found;
}

// Clicks the shown question's button `button` ("keep" or "quit"); false when none is shown.
inline bool click(const std::string& button) {
  GtkWidget* dialog = shown_question();
  GtkWidget* b = dialog ? named(dialog, button) : nullptr;
  if (!b || !GTK_IS_BUTTON(b)) return false;
  gtk_button_clicked(GTK_BUTTON(b));
  return true;
}

}  // namespace harkwell_desktop::window_testing::quit_answer
