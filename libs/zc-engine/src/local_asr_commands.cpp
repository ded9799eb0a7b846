// The engine's local-model operations: the user's switches, the status poll and the start.
#include "zc_engine/engine.hpp"

namespace zc_engine {

using local_asr::Model;

// Applies the user's local-model settings and reports on them. A change is stored in the
// configuration first, then handed to schedule_local_asr together with the shared local_asr_
// state; the status call combines that state with the configuration and the recogniser's own route
// and quota. local_asr_mu_ guards local_asr_ in all three operations.
std::filesystem::path Engine::local_models_dir() const { return data_dir_ / "models" / "asr"; }

const local_asr::ModelTable& Engine::local_models() const {
  return options_.whisper_models ? *options_.whisper_models : local_asr::builtin_models();
}

void Engine::set_local_asr(bool online, bool enabled, Model model, bool retry) {
  std::lock_guard lock(local_asr_mu_);
  // Going offline forces the local model on: online false with enabled false is stored as enabled
  // true.
  const bool stored_enabled = enabled || !online;
  const auto before = config().local_asr;
  const auto after = update_config([&](zc_core::config::Config& c) {
                       c.local_asr.online = online;
                       c.local_asr.enabled = stored_enabled;
                       c.local_asr.model = model;
                     }).local_asr;
  // Unchanged settings still schedule when the outcome disagrees with them, such as enabled with
  // no active model. A retry alone counts only while no task exists.
  const bool schedule = after.enabled != before.enabled || after.model != before.model ||
                        after.enabled != local_asr_.active.has_value() ||
                        (retry && !local_asr_.task);
  if (schedule) schedule_local_asr(local_asr_, after);
}

void Engine::prepare_local_asr() {
  std::lock_guard lock(local_asr_mu_);
  schedule_local_asr(local_asr_, config().local_asr);
}

local_asr::LocalAsrStatus Engine::local_asr_status() const {
  std::lock_guard lock(local_asr_mu_);
  // Held until the return, because section refers into config_ and is not a copy.
  std::shared_lock settings(config_mu_);
  const auto& section = config_.local_asr;
  const auto& table = local_models();
  const std::uint64_t total = local_asr::spec_of(table, section.model).size;

  local_asr::LocalAsrStatus status;
  status.online = section.online;
  status.enabled = section.enabled;
  status.quota_exhausted = asr_->quota_exhausted();
  status.fallback_reason = asr_->fallback_reason();
  status.model = section.model;
  status.active_model = local_asr_.active;
  status.models = local_asr::model_list(table, local_models_dir());
  status.route = asr_->mode();
  status.state = local_asr::state_word(local_asr_, section.enabled, total);
  status.received = local_asr_.received;
  status.total = total;
  status.error = local_asr_.error;
  return status;
}

}  // namespace zc_engine
