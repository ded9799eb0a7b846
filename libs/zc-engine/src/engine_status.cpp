// The engine's status record, its event channel and the recording list.
#include "zc_core/json/codec.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine {

namespace retry {

// No counts, or fewer than one failed range, give the default health. Two failed ranges with 3000
// ms missing give "degraded", 2 and 3000, with the unrecoverable value passed on unchanged.
AsrHealth AsrHealth::from_counts(const std::optional<zc_store::AsrFailureCounts>& counts) {
  if (!counts || counts->ranges < 1) return AsrHealth{};
  return AsrHealth{"degraded", counts->ranges, counts->missing_ms, counts->unrecoverable};
}

}  // namespace retry

Status Engine::status() const {
  Status s;
  s.data_dir = data_dir_.string();
  s.asr = scheduler_->adapter()->id();
  s.asr_ready = s.asr != "unconfigured";
  s.asr_last_request_failed = asr_->last_request_failed();
  s.asr_quota_exhausted = asr_->quota_exhausted();
  s.asr_fallback_reason = asr_->fallback_reason();
  s.asr_route = asr_->mode();
  s.llm_ready = llm() != nullptr;
  // Held until the return, with the configuration lock taken inside it. Code that already holds
  // the configuration lock must therefore not take this one, or the two could deadlock.
  std::lock_guard sessions_lock(sessions_mu_);
  s.active_sessions = sessions_.size();
  // If the spending cannot be read, it is shown as 0 so that the rest of the status still gets
  // through.
  try {
    s.spent_today_usd = store_->spent_today();
  } catch (const std::exception&) {
    s.spent_today_usd = 0;
  }
  {
    std::shared_lock config_lock(config_mu_);
    s.daily_cap_usd = config_.daily_usd_cap;
  }
  s.recordings_folder_error = recordings_folder_error();
  s.llm_last_request_failed = llm_failed_.load();
  return s;
}

void Engine::emit(zc_core::EngineEvent event) const { events_.send(std::move(event)); }

zc_runtime::BroadcastReceiver<zc_core::EngineEvent> Engine::subscribe() const {
  return events_.subscribe();
}

std::vector<zc_store::SessionRow> Engine::sessions(bool active_only) const {
  return store_->sessions(active_only, 200);
}

std::vector<nlohmann::json> Engine::sessions_json_with_limit(bool active_only,
                                                             std::int64_t limit) const {
  // Read once for all recordings and looked up per row below, rather than queried again for each
  // row.
  const auto failures = store_->asr_recovery_summary(std::nullopt);
  const auto rows = store_->sessions(active_only, limit);
  std::vector<nlohmann::json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    nlohmann::json entry = zc_core::json::to_value(row);
    const auto found = failures.find(row.id);
    entry["asr"] = zc_core::json::to_value(retry::AsrHealth::from_counts(
        found == failures.end() ? std::nullopt : std::optional(found->second)));
    // The handle is copied out under a short lock and questioned afterwards. If the recording
    // leaves the map in between, the copy keeps the handle alive.
    std::shared_ptr<session::SessionHandle> running;
    {
      std::lock_guard lock(sessions_mu_);
      if (const auto it = sessions_.find(row.id); it != sessions_.end()) running = it->second;
    }
    // These keys appear only on rows with a running recording. "muted" is left out when the handle
    // has no value for it, while "status_detail" is then sent as null.
    if (running) {
      if (const auto muted = running->mute_playback()) entry["muted"] = *muted;
      entry["auto_stop"] = zc_core::json::to_value(running->auto_stop());
      const auto detail = running->status_detail();
      entry["status_detail"] = detail ? nlohmann::json(*detail) : nlohmann::json(nullptr);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<nlohmann::json> Engine::sessions_json(bool active_only) const {
  return sessions_json_with_limit(active_only, 200);
}

std::vector<zc_core::TranscriptEvent> Engine::transcript(const std::string& id) const {
  return store_->transcript(id);
}

std::vector<zc_core::Insight> Engine::insights(const std::string& id) const {
  return store_->latest_insights(id, false);
}

// Sends a detail without changing the status: a recording in the map sends it through its handle,
// while any other has its stored status repeated along with the detail. If there is no row, or it
// cannot be read, nothing is sent.
void Engine::note(const std::string& id, std::string detail,
                  std::optional<std::string> failure) const {
  std::shared_ptr<session::SessionHandle> running;
  {
    std::lock_guard lock(sessions_mu_);
    if (const auto it = sessions_.find(id); it != sessions_.end()) running = it->second;
  }
  // A handle taken from the map keeps its last status once the recording has left it: the final
  // one, announced after everything else the recording sent.
  if (running) {
    running->note(*this, std::move(detail), std::move(failure));
    return;
  }
  std::optional<std::string> stored;
  try {
    if (auto row = store_->session(id)) stored = std::move(row->status);
  } catch (const std::exception& e) {
    zc_runtime::logger("zc_engine")->warn("note not sent session={} error={}", id, e.what());
  }
  if (stored)
    emit(zc_core::events::Status{id, std::move(*stored), std::move(detail), std::move(failure)});
}

std::uint64_t Engine::backlog(const std::string& id) const { return scheduler_->pending(id); }

// A failed read gives the same default health as a recording without failures, so callers need not
// handle an error from the store.
retry::AsrHealth Engine::asr_health(const std::string& id) const {
  try {
    const auto summary = store_->asr_recovery_summary(id);
    const auto found = summary.find(id);
    return retry::AsrHealth::from_counts(found == summary.end() ? std::nullopt
                                                                : std::optional(found->second));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace zc_engine
