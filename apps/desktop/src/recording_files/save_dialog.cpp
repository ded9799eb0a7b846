/*
 * Runs the save dialog until it yields a path with the wanted extension that the user has in
 * effect agreed to. dialog_path turns each answer, a plain path or a file URI, into a filesystem
 * path, and ask_save_path then decides whether to accept it, extend it or ask again. Nothing is
 * written here.
 */
#include "harkwell_desktop/save_dialog.hpp"

#include <glib.h>

#include <memory>

#include "harkwell_desktop/recording_files/recording_text.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/error.hpp"

namespace harkwell_desktop {

namespace fs = std::filesystem;

namespace {

// Compares what follows the last dot, ignoring ASCII case: "Notes.PDF" matches "pdf", while
// "notes.v2" does not and later becomes "notes.v2.pdf".
bool has_extension(const fs::path& path, const std::string& extension) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && g_ascii_strcasecmp(name.c_str() + dot + 1, extension.c_str()) == 0;
}

}  // namespace

fs::path dialog_path(const std::string& answer) {
  if (!g_uri_peek_scheme(answer.c_str())) return fs::path(answer);
  GError* error = nullptr;
  gchar* host = nullptr;
  gchar* file = g_filename_from_uri(answer.c_str(), &host, &error);
  // Both strings get an owner before the first throw, so each way out of the function frees them.
  std::unique_ptr<gchar, decltype(&g_free)> file_owner(file, g_free);
  std::unique_ptr<gchar, decltype(&g_free)> host_owner(host, g_free);
  if (!file) {
    // The message is copied because freeing the GError releases its text.
    const std::string message = error ? error->message : "Invalid file URL";
    if (error) g_error_free(error);
    throw zc_core::Error(message);
  }
  if (host && g_ascii_strcasecmp(host, "localhost") != 0)
    throw zc_core::Error("The file URI \u201c" + answer + "\u201d names another computer");
  return fs::path(file);
}

std::optional<fs::path> ask_save_path(Shell& shell, const std::string& default_name,
                                      const std::string& filter_name, const std::string& extension,
                                      const std::optional<std::string>& title) {
  SaveFileDialog dialog;
  dialog.title = title;
  dialog.file_name = recording_files::file_name(default_name, extension);
  dialog.filter_name = filter_name;
  dialog.extension = extension;
  dialog.start_dir = shell.downloads_dir();
  while (true) {
    const auto answer = shell.save_file(dialog);
    // Cancelling is the one way to leave the loop without a path.
    if (!answer) return std::nullopt;
    fs::path path = dialog_path(*answer);
    if (has_extension(path, extension)) return path;
    path += "." + extension;
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link also counts as an existing name.
    // The error_code overload keeps a failed lookup from throwing.
    if (!fs::exists(fs::symlink_status(path, ec))) return path;
    // The dialog confirmed the name it showed, not this one: ask about the file we would replace.
    dialog.file_name = path.filename().native();
    dialog.start_dir = path.parent_path();
  }
}

}  // namespace harkwell_desktop
