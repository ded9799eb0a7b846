#pragma once
// The save dialog of every export and the turning of a dialog's answer into a path. Blocking
// while the dialog is open: call from the blocking pool, never from the UI thread.
#include <filesystem>
#include <optional>
#include <string>

namespace harkwell_desktop {

class Shell;

// A dialog's answer as a path: a plain path as it is; a file URL without a host or with
// "localhost" as its path. Another URL throws zc_core::Error with the file layer's message.
std::filesystem::path dialog_path(const std::string& answer);

// Shows the save dialog with the proposed name recording_files::file_name(default_name,
// extension), one filter, `title` when given and the Downloads folder when known. Returns the
// path, with "." and `extension` appended when its extension differs (ASCII case aside); none
// when cancelled. When that appended name already exists the dialog is shown again with it, so
// the overwrite confirmation covers the file that is written.
std::optional<std::filesystem::path> ask_save_path(Shell& shell, const std::string& default_name,
                                                   const std::string& filter_name,
                                                   const std::string& extension,
                                                   const std::optional<std::string>& title);

}  // namespace harkwell_desktop
