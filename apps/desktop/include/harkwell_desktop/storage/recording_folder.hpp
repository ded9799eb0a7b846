#pragma once
// The commands of the recordings folder: show it, open it in the file manager, go back to the
// default one, pick another. The folder, its checks and the saved choice are the engine's; these
// add the dialog and the opener. Each `_now` body is blocking; the awaitable commands run it on
// the blocking pool with failures as err() messages.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/platform/opener.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_engine/storage.hpp"

namespace harkwell_desktop::storage {

using zc_engine::storage::RecordingStorage;

RecordingStorage recording_storage_now(AppState& state);
boost::asio::awaitable<RecordingStorage> recording_storage(AppState& state);

// Hands the folder's canonical path to `opener`; answers the state read before. "Recording folder
// is unavailable: {}" (the opener not started) or "Could not open the recording folder".
RecordingStorage open_recording_folder_now(AppState& state,
                                           const platform::Opener& opener = platform::Opener());
boost::asio::awaitable<RecordingStorage> open_recording_folder(AppState& state);

RecordingStorage reset_recording_folder_now(AppState& state);
boost::asio::awaitable<RecordingStorage> reset_recording_folder(AppState& state);

// The folder dialog (the title, else the localized one), starting in the current folder when it
// exists; none when cancelled, with nothing changed.
std::optional<RecordingStorage> choose_recording_folder_now(AppState& state,
                                                            const std::optional<std::string>& title);
boost::asio::awaitable<std::optional<RecordingStorage>> choose_recording_folder(
    AppState& state, std::optional<std::string> title);

}  // namespace harkwell_desktop::storage
