#pragma once
// The commands "export_recording_text", "copy_recording_text" and "recording_preview". Failures
// throw zc_core::Error (or the store's and the file system's errors) whose err() is the message
// the user interface shows.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/recording_files/recording_text.hpp"
#include "harkwell_desktop/recording_files/writers.hpp"
#include "harkwell_desktop/shell/app_state.hpp"

namespace harkwell_desktop {

// "txt", "md", "docx" or "pdf" exactly; else "Unsupported text export format".
recording_files::TextFormat text_format_named(const std::string& format);

// Saves a part of a recording through the save dialog; the saved path, or none when cancelled.
// Checks in this order: format, recording ("Recording unavailable"), content, then the dialog.
// Blocking (dialog, store, file); the command's body on the blocking pool.
std::optional<std::string> export_recording_text_now(AppState& state, const std::string& id,
                                                     recording_files::TextPart part,
                                                     const std::string& format,
                                                     const std::optional<std::string>& name,
                                                     const std::optional<std::string>& title);
// The command: export_recording_text_now on the blocking pool, failures as err() messages.
boost::asio::awaitable<std::optional<std::string>> export_recording_text(
    AppState& state, std::string id, recording_files::TextPart part, std::string format,
    std::optional<std::string> name, std::optional<std::string> title);

// On the UI thread: the part's text onto the clipboard.
void copy_recording_text(AppState& state, const std::string& id, recording_files::TextPart part);

// On the UI thread: recording_files::preview.
recording_files::RecordingPreview recording_preview(AppState& state, const std::string& id);

}  // namespace harkwell_desktop
