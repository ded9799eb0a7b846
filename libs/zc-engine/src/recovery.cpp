#include "recovery.hpp"

#include <map>
#include <optional>

#include "session/status_marker.hpp"
#include "zc_engine/storage.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine {

std::vector<std::string> recover_interrupted(zc_store::Store& store,
                                             const std::filesystem::path& default_root) {
  auto log = zc_runtime::logger("zc_engine");
  std::map<std::string, std::filesystem::path> folders;
  std::map<std::string, zc_store::KeptStatus> kept;
  try {
    for (const auto& id : store.interrupted_sessions()) {
      std::filesystem::path folder;
      try {
        folder = storage::recording_folder(store, default_root, id);
      } catch (const std::exception&) {
        continue;  // no folder to keep anything in: it ends as cut short
      }
      if (auto status = session::kept_status(folder)) kept.emplace(id, std::move(*status));
      folders.emplace(id, std::move(folder));
    }
  } catch (const std::exception& e) {
    log->error("recovery postponed error={}", e.what());
    return {};
  }

  std::vector<std::string> ended;
  try {
    ended = store.recover_on_start(kept);
  } catch (const std::exception& e) {
    // Most likely a full disk; the engine still starts so that the user can free space.
    log->error("recovery postponed recordings={} error={}", folders.size(), e.what());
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
