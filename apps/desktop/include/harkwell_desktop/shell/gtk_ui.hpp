#pragma once
// The shell's save and folder dialogs, the clipboard and the Downloads folder on GTK. Everything
// GTK runs on the thread that owns the default main context (the UI thread): a call from another
// thread is handed over to that loop and waits for the answer, even while no loop runs yet (it
// then waits for the loop); a call on the UI thread runs at once. GTK must have been initialised
// and the UI thread must run the main loop.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harkwell_desktop/shell/app_state.hpp"

namespace harkwell_desktop::gtk_ui {

// Queues `fn` to run on the UI thread's next main-loop turn and returns at once, from any thread
// (on the UI thread itself it runs at once). Never on the calling thread otherwise, even before
// the UI thread's loop has started.
void post(std::function<void()> fn);

// A modal save dialog with overwrite confirmation; the chosen file's path, or its URI when it has
// no local path; none when cancelled.
std::optional<std::string> save_file(const SaveFileDialog& dialog);
// A modal open dialog for one file with a filter of the dialog's extensions; the chosen file's
// path (files without a local path are not offered), none when cancelled.
std::optional<std::filesystem::path> open_file(const OpenFileDialog& dialog);
// A modal open dialog for several files or several folders; each chosen entry as save_file gives
// it, in the dialog's order; none when cancelled.
std::optional<std::vector<std::string>> open_many(const OpenManyDialog& dialog);
// A modal folder-picking dialog; as save_file.
std::optional<std::string> pick_folder(const FolderDialog& dialog);
// Sets the CLIPBOARD selection to `text` and offers it to a clipboard manager, so that it stays
// after the program ends when one runs. False when GTK has no display.
bool copy_text(const std::string& text);
// G_USER_DIRECTORY_DOWNLOAD, or none.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace harkwell_desktop::gtk_ui
