// The single path of every settings change.
#include "zc_asr/from_config.hpp"
#include "zc_engine/engine.hpp"

namespace zc_engine {
namespace {

using zc_core::config::Config;

// Leaves the mode itself out: both callers compare the modes first and come here only when neither
// configuration is in custom mode.
bool service_changed(const Config& a, const Config& b) {
  const auto& x = a.service;
  const auto& y = b.service;
  return x.env != y.env || x.base_url() != y.base_url() || x.token != y.token ||
         x.live_model != y.live_model || x.report_model != y.report_model;
}

// The online switch and the transport count in either mode. After those, only the settings of the
// mode in force matter: editing the custom endpoint while both configurations use the service
// reports no change, so the adapter is kept.
bool transcription_changed(const Config& a, const Config& b) {
  if (a.local_asr.online != b.local_asr.online) return true;
  if (a.asr.transport != b.asr.transport) return true;
  const bool custom_a = is_custom_mode(a.service.mode);
  const bool custom_b = is_custom_mode(b.service.mode);
  if (custom_a != custom_b) return true;
  if (custom_a) return a.asr != b.asr;
  return service_changed(a, b);
}

bool llm_changed(const Config& a, const Config& b) {
  const bool custom_a = is_custom_mode(llm_mode(a));
  const bool custom_b = is_custom_mode(llm_mode(b));
  if (custom_a != custom_b) return true;
  if (custom_a) {
    return a.llm.use != b.llm.use || a.llm.fallback != b.llm.fallback ||
           a.llm.providers != b.llm.providers;
  }
  return service_changed(a, b);
}

}  // namespace

// The change is applied to a copy, with the configuration locked until the return. If it throws,
// or building the adapter or saving does, the running configuration and adapters stay as they
// were.
Config Engine::update_config(const SettingsChange& change) {
  std::unique_lock lock(config_mu_);
  Config next = config_;
  change(next);
  const bool asr_changes = transcription_changed(config_, next);
  const bool llm_changes = llm_changed(config_, next);

  // A loopback endpoint typed in custom mode must build, or the change is refused; any other
  // adapter failure becomes an Unconfigured adapter that explains itself on every chunk.
  zc_asr::AsrAdapterPtr online;
  if (next.local_asr.online && asr_changes) {
    if (is_custom_mode(next.service.mode) && next.asr.protocol == "local")
      online = zc_asr::from_config(next.asr, executor_);
    else
      online = asr_from(executor_, next, account_);
  }
  next.save(data_dir_);

  // With online transcription switched off, this hands over an empty adapter.
  if (asr_changes) asr_->set_online_with_transport(std::move(online), next.asr.transport);
  if (llm_changes) {
    auto client = llm_from(executor_, next, account_, options_.llm);
    // The client is built before this lock, which covers only the swap.
    std::unique_lock llm_lock(llm_mu_);
    llm_ = std::move(client);
  }
  config_ = next;
  retry_wake_->notify_one();
  return next;
}

}  // namespace zc_engine
