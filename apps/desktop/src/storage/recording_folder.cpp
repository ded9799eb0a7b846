#include "harkwell_desktop/storage/recording_folder.hpp"

#include <filesystem>

#include "../recording_files/labels.hpp"
#include "harkwell_desktop/save_dialog.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_recorder/archive_files.hpp"

namespace harkwell_desktop::storage {

namespace fs = std::filesystem;

FolderState with_free_space(const RecordingStorage& storage) {
  FolderState state{storage.folder, storage.is_default, storage.available, std::nullopt};
  if (storage.available) state.free_bytes = zc_recorder::free_bytes(storage.folder);
  return state;
}

RecordingStorage recording_storage_now(AppState& state) {
  return state.engine->recording_storage();
}

RecordingStorage open_recording_folder_now(AppState& state, const platform::Opener& opener) {
  const auto storage = state.engine->recording_storage();
  const std::string unavailable = "Recording folder is unavailable: " + storage.folder;
  if (!storage.available) throw zc_core::Error(unavailable);
  std::error_code ec;
  const fs::path canonical = fs::canonical(storage.folder, ec);
  if (ec) throw zc_core::Error(unavailable);
  bool opened = false;
  try {
    opened = opener.open(canonical.native());
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened) throw zc_core::Error("Could not open the recording folder");
  return storage;
}

RecordingStorage reset_recording_folder_now(AppState& state) {
  return state.engine->set_recordings_dir(std::nullopt);
}

std::optional<RecordingStorage> choose_recording_folder_now(
    AppState& state, const std::optional<std::string>& title) {
  const auto lang = l10n::Lang::parse(state.engine->config().output_lang);
  const auto current = state.engine->recording_storage();
  FolderDialog dialog;
  dialog.title = title && !zc_core::config::text::is_blank(*title)
                     ? *title
                     : std::string(recording_files::labels::of(
                           recording_files::labels::kChooseFolder, lang));
  if (current.available) dialog.start_dir = fs::path(current.folder);
  const auto answer = state.shell->pick_folder(dialog);
  if (!answer) return std::nullopt;
  return state.engine->set_recordings_dir(dialog_path(*answer).native());
}

boost::asio::awaitable<FolderState> recording_storage(AppState& state) {
  auto work = [&state] { return with_free_space(recording_storage_now(state)); };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<FolderState> open_recording_folder(AppState& state) {
  auto work = [&state] { return with_free_space(open_recording_folder_now(state)); };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<FolderState> reset_recording_folder(AppState& state) {
  auto work = [&state] { return with_free_space(reset_recording_folder_now(state)); };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<std::optional<FolderState>> choose_recording_folder(
    AppState& state, std::optional<std::string> title) {
  auto work = [&state, title = std::move(title)]() -> std::optional<FolderState> {
    const auto chosen = choose_recording_folder_now(state, title);
    if (!chosen) return std::nullopt;
    return with_free_space(*chosen);
  };
  co_return co_await off_main(std::move(work));
}

}  // namespace harkwell_desktop::storage
