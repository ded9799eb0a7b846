#include "harkwell_desktop/shell/gtk_ui.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

namespace harkwell_desktop::gtk_ui {

namespace {

// Runs `fn` on the UI thread: at once when called on it, else from an idle source of the default
// context, which only the UI thread's loop dispatches. This is g_main_context_invoke_full without
// its third case: while no thread owns the default context (before the UI thread's loop runs, as
// in the application's start-up signal or while a test program's main is still starting its
// loop), it runs the function on the calling thread itself. GTK would then be used off its
// thread, and WebKit, first used there, would take that thread for its main one: the UI thread's
// loop later finishes WebKit's process launches, and WebProcessProxy::didFinishLaunching aborts
// on its main-thread check.
void hand_over(GSourceFunc fn, gpointer data, GDestroyNotify notify) {
  GMainContext* ui = g_main_context_default();
  if (g_main_context_is_owner(ui)) {
    while (fn(data)) {
    }
    if (notify) notify(data);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, fn, data, notify);
  g_source_set_static_name(source, "harkwell: UI thread hand-over");
  g_source_attach(source, ui);
  g_source_unref(source);
}

// Runs `fn` on the UI thread and waits for it.
template <class T>
T on_ui_thread(std::function<T()> fn) {
  struct Call {
    std::function<T()> fn;
    std::optional<T> result;
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
  } call{std::move(fn), std::nullopt, {}, {}, false};
  hand_over(
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        T value = c->fn();
        std::lock_guard lock(c->mu);
        c->result = std::move(value);
        c->finished = true;
        c->done.notify_one();
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  std::unique_lock lock(call.mu);
  call.done.wait(lock, [&] { return call.finished; });
  return std::move(*call.result);
}

// A file's local path, else its URI.
std::optional<std::string> file_text(GFile* file) {
  gchar* path = g_file_get_path(file);
  gchar* text = path ? path : g_file_get_uri(file);
  std::optional<std::string> answer;
  if (text) answer = std::string(text);
  g_free(text);
  return answer;
}

// "*.[wW][aA][vV]" for "wav": the filter matches the extension in any case.
std::string any_case_pattern(const std::string& ext) {
  std::string pattern = "*.";
  for (char c : ext) {
    const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Opens `chooser` in `wanted` when that folder exists, else in the user's Downloads folder, else
// in the home folder. A chooser left to itself opens in the program's working folder, which is
// never a place the user chose.
void open_in(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& wanted) {
  std::vector<std::filesystem::path> places;
  if (wanted) places.push_back(*wanted);
  if (auto downloads = downloads_dir()) places.push_back(std::move(*downloads));
  if (const gchar* home = g_get_home_dir()) places.emplace_back(home);
  for (const auto& place : places)
    if (is_folder(place) && gtk_file_chooser_set_current_folder(chooser, place.c_str())) return;
}

std::optional<std::string> run_chooser(GtkWidget* dialog) {
  std::optional<std::string> answer;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (file) {
      gchar* path = g_file_get_path(file);
      gchar* text = path ? path : g_file_get_uri(file);
      if (text) answer = std::string(text);
      g_free(text);
      g_object_unref(file);
    }
  }
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace

void post(std::function<void()> fn) {
  auto* call = new std::function<void()>(std::move(fn));
  hand_over(
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::optional<std::string> save_file(const SaveFileDialog& d) {
  return on_ui_thread<std::optional<std::string>>([&d]() -> std::optional<std::string> {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        d.title ? d.title->c_str() : nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    open_in(chooser, d.start_dir);
    gtk_file_chooser_set_current_name(chooser, d.file_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, d.filter_name.c_str());
    const std::string pattern = "*." + d.extension;
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    return run_chooser(dialog);
  });
}

std::optional<std::filesystem::path> open_file(const OpenFileDialog& d) {
  return on_ui_thread<std::optional<std::filesystem::path>>(
      [&d]() -> std::optional<std::filesystem::path> {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            d.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
            "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        open_in(chooser, d.start_dir.empty() ? std::nullopt
                                             : std::optional<std::filesystem::path>(d.start_dir));
        if (!d.extensions.empty()) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, d.filter_name.c_str());
          for (const auto& ext : d.extensions)
            gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
          gtk_file_chooser_add_filter(chooser, filter);
        }
        auto chosen = run_chooser(dialog);
        if (!chosen || chosen->empty() || (*chosen)[0] != '/') return std::nullopt;
        return std::filesystem::path(*chosen);
      });
}

std::optional<std::vector<std::string>> open_many(const OpenManyDialog& d) {
  using Answer = std::optional<std::vector<std::string>>;
  return on_ui_thread<Answer>([&d]() -> Answer {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        d.title.c_str(), nullptr,
        d.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    open_in(chooser, std::nullopt);
    if (!d.folders && !d.extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, d.filter_name.c_str());
      for (const auto& ext : d.extensions)
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    Answer answer;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      answer.emplace();
      GSList* files = gtk_file_chooser_get_files(chooser);
      for (GSList* it = files; it; it = it->next) {
        auto* file = static_cast<GFile*>(it->data);
        if (auto text = file_text(file)) answer->push_back(std::move(*text));
      }
      g_slist_free_full(files, g_object_unref);
    }
    gtk_widget_destroy(dialog);
    return answer;
  });
}

std::optional<std::string> pick_folder(const FolderDialog& d) {
  return on_ui_thread<std::optional<std::string>>([&d]() -> std::optional<std::string> {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        d.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    open_in(GTK_FILE_CHOOSER(dialog), d.start_dir);
    return run_chooser(dialog);
  });
}

bool copy_text(const std::string& text) {
  return on_ui_thread<bool>([&text] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return false;
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return true;
  });
}

std::optional<std::filesystem::path> downloads_dir() {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace harkwell_desktop::gtk_ui
