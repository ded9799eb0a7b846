#include "recovery.hpp"

#include <map>
#include <optional>

#include "archive_recovery.hpp"
#include "session/status_marker.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/storage.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine {

namespace {

// Whether a stop would have gone on after the capture: a summary mode that transcribes, and audio
// in the archive. A read error counts as no.
bool stop_goes_on(zc_store::Store& store, const zc_store::SessionRow& row) {
  if (row.summary_mode == "off") return false;
  try {
    return !store.segments(row.id).empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Recovered recover_interrupted(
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
  Recovered recovered;
  for (const auto& id : interrupted) {
    if (!zc_core::is_valid_id(id)) continue;  // no folder to look in: it ends as cut short
    std::filesystem::path folder;
    bool audio_whole = false;
    try {
      folder = storage::recording_folder(store, default_root, id);
      recover_archive(store, folder, id);
      audio_whole = true;
    } catch (const std::exception& e) {
      // One damaged row must not keep the program from starting.
      log->warn("interrupted recording not cleaned session={} error={}", id, e.what());
    }
    if (!folder.empty()) {
      if (auto status = session::kept_status(folder)) kept.emplace(id, std::move(*status));
      folders.emplace(id, std::move(folder));
    }
    // A recording whose finish kept its final status was done; any other is taken up where its
    // stop would have gone on.
    if (audio_whole && !kept.contains(id)) {
      try {
        const auto row = store.session(id);
        if (row && stop_goes_on(store, *row)) {
          kept.emplace(id, zc_store::KeptStatus{"processing", row->failure.value_or("app_restart")});
          recovered.resume.push_back(id);
        }
      } catch (const std::exception& e) {
        log->warn("interrupted recording not resumed session={} error={}", id, e.what());
      }
    }
    if (rebuilt) rebuilt(id);
  }

  try {
    recovered.ended = store.recover_on_start(kept);
  } catch (const std::exception& e) {
    // Most likely a full disk; the engine still starts so that the user can free space.
    log->error("recovery postponed recordings={} error={}", interrupted.size(), e.what());
    return {};
  }
  for (const auto& id : recovered.ended) {
    const auto folder = folders.find(id);
    if (folder == folders.end()) continue;
    if (const auto status = kept.find(id);
        status != kept.end() && status->second.status != "processing") {
      log->info("kept final status stored session={} status={}", id, status->second.status);
    }
    session::remove_status_marker(folder->second);
  }
  return recovered;
}

}  // namespace zc_engine
