#pragma once
// Answering a GTK file chooser as a user does, for the tests that drive the real dialogs. Every
// function runs on the UI thread.
#include <gtk/gtk.h>

#include <cstring>
#include <string>

namespace harkwell_desktop::testing {

// Takes the first shown file chooser dialog that no other answer has taken, for `answer` (any
// address that stays the same while it answers), and returns it with a reference the caller drops
// with g_object_unref once the dialog has closed: while it is held, no later dialog can appear at
// the same address. Null when none is shown.
inline GtkWidget* take_shown_chooser(const void* answer) {
  static const char* const kTaken = "zc-test-answered-by";
  GtkWidget* taken = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !taken; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
        !g_object_get_data(G_OBJECT(w->data), kTaken))
      taken = GTK_WIDGET(g_object_ref(w->data));
  g_list_free(windows);
  if (taken) g_object_set_data(G_OBJECT(taken), kTaken, const_cast<void*>(answer));
  return taken;
}

// Whether `dialog` (held by a reference from take_shown_chooser) is still shown: a closed dialog
// is no longer a toplevel, and the reference keeps its address to itself.
inline bool still_shown(GtkWidget* dialog) {
  GList* windows = gtk_window_list_toplevels();
  const bool shown = g_list_find(windows, dialog) && gtk_widget_get_visible(dialog);
  g_list_free(windows);
  return shown;
}

// Whether the chooser's path bar has the icons it asks for in the background (home, root,
// desktop). A folder changed before they came trips an assertion in GTK's path bar that ends the
// program, so an answer moves the chooser to another folder only once this holds; afterwards the
// icons are known and a move asks for nothing.
inline bool path_bar_settled(GtkWidget* dialog) {
  struct Walk {
    bool in_bar = false;
    bool settled = true;
    static void each(GtkWidget* w, gpointer data) {
      auto* walk = static_cast<Walk*>(data);
      const bool was_in_bar = walk->in_bar;
      if (std::strcmp(G_OBJECT_TYPE_NAME(w), "GtkPathBar") == 0) walk->in_bar = true;
      if (walk->in_bar && GTK_IS_IMAGE(w) &&
          gtk_image_get_storage_type(GTK_IMAGE(w)) == GTK_IMAGE_EMPTY)
        walk->settled = false;
      if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), &Walk::each, data);
      walk->in_bar = was_in_bar;
    }
  } walk;
  Walk::each(dialog, &walk);
  return walk.settled;
}

// Whether the chooser shows `file` selected.
inline bool shows_selected(GtkWidget* dialog, const std::string& file) {
  gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  const bool selected = chosen && file == chosen;
  g_free(chosen);
  return selected;
}

// Whether the chooser shows itself busy (a progress cursor on its window): loading a folder, or
// checking a name it was given.
inline bool chooser_busy(GtkWidget* dialog) {
  GdkWindow* window = gtk_widget_get_window(dialog);
  return window && gdk_window_get_cursor(window);
}

// Asks the chooser to select `file`, as a user's pick in its folder does, once its path bar has
// settled and while it is not busy; false when it cannot yet (nothing asked). A chooser still
// loading the folder it opened in drops the request, so callers ask again every half second until
// shows_selected() holds; a request while it loads would move the path bar again while it waits
// for its icons.
inline bool ask_to_select(GtkWidget* dialog, const std::string& file) {
  if (chooser_busy(dialog) || !path_bar_settled(dialog)) return false;
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
  return true;
}

// Asks the chooser to accept, as a double click on the name does. A chooser still setting itself
// up ignores the request, so callers repeat it until the dialog closes; it is not repeated while
// the chooser shows itself busy (a progress cursor on its window): it is then checking the name
// of a request it took, and a new request would cancel that check and start it again, for ever on
// a slow enough machine.
inline void request_accept(GtkWidget* dialog) {
  if (chooser_busy(dialog)) return;
  GList* children =
      gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
  for (GList* c = children; c; c = c->next)
    if (GTK_IS_FILE_CHOOSER_WIDGET(c->data))
      g_signal_emit_by_name(GTK_WIDGET(c->data), "response-requested");
  g_list_free(children);
}

}  // namespace harkwell_desktop::testing
