#include "recovery.hpp"

#include <map>
#include <optional>

#include "archive_recovery.hpp"
#include "session/status_marker.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/storage.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine {

std::vector<std::string> recover_interrupted(
    zc_store::Store& store, const std::filesystem::path& default_root,
    const std::function<void(const std::string& id)>& rebuilt) {
  auto log = zc_runtime::logger("zc_engine");
  std::vector<std::string> interrupted;
  try {
    interrupted = store.interrupted_sessions();
  } catch (const std::exception& e) {
    log->error("recovery postponed error={}", e.what());
    return {};
  }

  // The audio first: a row still active is what tells a later start that its folder needs this.
  std::map<std::string, std::filesystem::path> folders;
  std::map<std::string, zc_store::KeptStatus> kept;
  for (const auto& id : interrupted) {
    if (!zc_core::is_valid_id(id)) continue;  // no folder to look in: it ends as cut short
    std::filesystem::path folder;
    try {
      folder = storage::recording_folder(store, default_root, id);
      recover_archive(store, folder, id);
    } catch (const std::exception& e) {
      // One damaged row must not keep the program from starting.
      log->warn("interrupted recording not cleaned session={} error={}", id, e.what());
    }
    if (!folder.empty()) {
      if (auto status = session::kept_status(folder)) kept.emplace(id, std::move(*status));
      folders.emplace(id, std::move(folder));
    }
    if (rebuilt) rebuilt(id);
  }

  std::vector<std::string> ended;
  try {
    ended = store.recover_on_start(kept);
  } catch (const std::exception& e) {
    // Most likely a full disk; the engine still starts so that the user can free space.
    log->error("recovery postponed recordings={} error={}", interrupted.size(), e.what());
    return {};
  }
  for (const auto& id : ended) {
    const auto folder = folders.find(id);
    if (folder == folders.end()) continue;
    if (const auto status = kept.find(id); status != kept.end()) {
      log->info("kept final status stored session={} status={}", id, status->second.status);
    }
    session::remove_status_marker(folder->second);
  }
  return ended;
}

}  // namespace zc_engine
