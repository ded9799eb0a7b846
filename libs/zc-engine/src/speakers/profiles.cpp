// The voice profiles of an embedding model (cached), the thresholds of the settings, and the
// conversions between clusters and stored speaker rows.
#include "speaker_support.hpp"
#include "zc_engine/engine.hpp"

namespace zc_engine {

namespace speakers {

// The result is filled by position, so the order here must follow the field order of Thresholds.
zc_speaker::cluster::Thresholds thresholds(const Engine& engine) {
  const auto v = engine.config().voiceprints;
  return {v.same_speaker, v.merge, v.named, v.suggest};
}

// Converts by position. The session id comes from the caller because a cluster does not carry one;
// cluster_of drops it again, so code grouping rows by recording must read it from the row.
zc_store::voices::SpeakerRow row_of(const std::string& session_id,
                                    const zc_speaker::cluster::Cluster& c) {
  return {session_id, c.idx, c.model, c.sum, c.n, c.speech_ms, c.profile_id, c.score, c.user_set};
}

zc_speaker::cluster::Cluster cluster_of(const zc_store::voices::SpeakerRow& r) {
  return {r.idx, r.model, r.sum, r.n, r.speech_ms, r.profile_id, r.score, r.user_set};
}

void invalidate_profiles(Engine& engine) { engine.forget_profiles(); }

}  // namespace speakers

// Keeps the list of one model at a time; asking for another model replaces it. Callers share
// ownership, so a list in use outlives forget_profiles.
speakers::ProfileList Engine::profiles(const std::string& model) {
  // Held across the store read, so a forget_profiles arriving meanwhile waits and then drops the
  // list built from the older samples.
  std::lock_guard lock(voices_.profile_mu);
  if (voices_.profile_cache && voices_.profile_cache->first == model)
    return voices_.profile_cache->second;
  std::vector<zc_store::voices::VoiceSampleRow> samples;
  try {
    samples = store_->voice_samples(model);
  } catch (const std::exception& e) {
    speakers::log()->warn("could not read voice samples error={}", e.what());
  }
  auto list = std::make_shared<std::vector<zc_speaker::cluster::Profile>>();
  for (auto& s : samples) {
    // Groups adjacent rows only: samples of A, A, B give two profiles, while A, B, A would give
    // three. The id is moved out only after this comparison.
    if (list->empty() || list->back().id != s.profile_id)
      list->push_back({std::move(s.profile_id), std::move(s.profile_name), {}});
    list->back().samples.push_back(std::move(s.vector));
  }
  speakers::ProfileList shared = std::move(list);
  voices_.profile_cache.emplace(model, shared);
  return shared;
}

void Engine::forget_profiles() {
  std::lock_guard lock(voices_.profile_mu);
  voices_.profile_cache.reset();
}

// The next use rebuilds the speakers from their stored rows, so unsaved changes to the live
// clusters are lost. It takes sessions_mu itself; name_speaker_locked calls it outside its own
// locked blocks.
void Engine::forget_session_voices(const std::string& id) {
  std::lock_guard lock(voices_.sessions_mu);
  if (auto it = voices_.session_voices.find(id); it != voices_.session_voices.end())
    voices_.session_voices.erase(it);
}

}  // namespace zc_engine
