#pragma once
// The commands of the recordings folder: show it, open it in the file manager, go back to the
// default one, pick another. The folder, its checks and the saved choice are the engine's; these
// add the dialog, the opener and the free space the settings screen shows. Each `_now` body is
// blocking; the awaitable commands run it on the blocking pool with failures as err() messages
// and answer the state with its free space.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/platform/opener.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_engine/storage.hpp"

namespace harkwell_desktop::storage {

using zc_engine::storage::RecordingStorage;

// What the commands answer: the engine's state of the folder and the bytes free on its volume
// for a recording, read with it. JSON: "folder", "is_default", "available", "free_bytes" (null
// when the folder is unavailable or its volume does not say).
struct FolderState {
  std::string folder;
  bool is_default = true;
  bool available = false;
  std::optional<std::uint64_t> free_bytes;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = FolderState;
    return std::tuple{field("folder", &T::folder), field("is_default", &T::is_default),
                      field("available", &T::available), field("free_bytes", &T::free_bytes)};
  }
  bool operator==(const FolderState&) const = default;
};

// `storage` with the free space of its folder, read now. Blocking; never fails.
FolderState with_free_space(const RecordingStorage& storage);

RecordingStorage recording_storage_now(AppState& state);
boost::asio::awaitable<FolderState> recording_storage(AppState& state);

// Hands the folder's canonical path to `opener`; answers the state read before. "Recording folder
// is unavailable: {}" (the opener not started) or "Could not open the recording folder".
RecordingStorage open_recording_folder_now(AppState& state,
                                           const platform::Opener& opener = platform::Opener());
boost::asio::awaitable<FolderState> open_recording_folder(AppState& state);

RecordingStorage reset_recording_folder_now(AppState& state);
boost::asio::awaitable<FolderState> reset_recording_folder(AppState& state);

// The folder dialog (the title, else the localized one), starting in the current folder when it
// exists; none when cancelled, with nothing changed.
std::optional<RecordingStorage> choose_recording_folder_now(AppState& state,
                                                            const std::optional<std::string>& title);
boost::asio::awaitable<std::optional<FolderState>> choose_recording_folder(
    AppState& state, std::optional<std::string> title);

}  // namespace harkwell_desktop::storage
