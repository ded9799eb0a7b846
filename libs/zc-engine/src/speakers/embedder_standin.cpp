// The embedding-model slot, the profile cache's reset and the speaker views in their simplest
// form: what enrolment and the voice edits need of the speaker state. Views carry no suggestions.
#include <map>
#include <shared_mutex>

#include "zc_engine/engine.hpp"

namespace zc_engine {

// Swaps the embedding model, resets the profile cache and builds speaker views from clusters. The
// model, the in-memory sessions and the cache each have their own mutex, and the functions here
// release one before they take another or read the store. Views come from the in-memory clusters
// when the session has an entry there, otherwise from its stored rows.
std::shared_ptr<zc_speaker::Embedder> Engine::embedder() const {
  std::shared_lock lock(voices_.embedder_mu);
  // The caller gets a shared reference of its own, so a model replaced by set_embedder lives on
  // until work already using it is done.
  return voices_.voice_embedder;
}

void Engine::set_embedder(std::shared_ptr<zc_speaker::Embedder> model) {
  {
    std::unique_lock lock(voices_.embedder_mu);
    voices_.voice_embedder = std::move(model);
  }
  // The cache is dropped after the new model is in place; in the other order it could be refilled
  // while the old model was still set.
  speakers::invalidate_profiles(*this);
}

std::vector<zc_core::SpeakerView> Engine::speakers(const std::string& id) {
  std::vector<zc_speaker::cluster::Cluster> clusters;
  bool live = false;
  {
    std::lock_guard lock(voices_.session_voices_mu);
    if (auto it = voices_.session_voices.find(id); it != voices_.session_voices.end()) {
      clusters = it->second.clusters;
      // An entry without clusters counts as well: the stored rows are then not consulted and the
      // result is empty.
      live = true;
    }
  }
  if (!live) {
    try {
      // Store errors are swallowed here and for the names below, so the caller still gets a list,
      // though perhaps an empty one or one without names.
      for (const auto& row : store_->session_speakers(id)) clusters.push_back(speakers::cluster_of(row));
    } catch (const std::exception&) {
    }
  }
  std::map<std::string, std::string> names;
  try {
    for (auto& p : store_->voice_profiles()) names.emplace(p.id, p.name);
  } catch (const std::exception&) {
  }
  std::vector<zc_core::SpeakerView> views;
  for (const auto& c : clusters) {
    zc_core::SpeakerView v;
    v.idx = c.idx;
    v.profile_id = c.profile_id;
    if (c.profile_id)
      if (auto it = names.find(*c.profile_id); it != names.end()) v.name = it->second;
    v.score = c.score;
    v.user_set = c.user_set;
    v.speech_ms = c.speech_ms;
    v.segments = c.n;
    views.push_back(std::move(v));
  }
  return views;
}

void Engine::forget_session_voices(const std::string& id) {
  std::lock_guard lock(voices_.session_voices_mu);
  voices_.session_voices.erase(id);
}

void Engine::emit_speakers(const std::string& id) {
  emit(zc_core::events::Speakers{id, speakers(id)});
}

namespace speakers {

void invalidate_profiles(Engine& engine) {
  auto& v = engine.voices();
  std::lock_guard lock(v.profile_cache_mu);
  v.profile_cache.reset();
}

zc_speaker::cluster::Cluster cluster_of(const zc_store::voices::SpeakerRow& row) {
  // The values are positional, so their order must follow the fields of Cluster. row_of is the
  // inverse and has to be given the session id, which is dropped here.
  return zc_speaker::cluster::Cluster{row.idx,        row.model,      row.sum,
                                      row.n,          row.speech_ms,  row.profile_id,
                                      row.score,      row.user_set};
}

zc_store::voices::SpeakerRow row_of(const std::string& session_id,
                                    const zc_speaker::cluster::Cluster& c) {
  return zc_store::voices::SpeakerRow{session_id, c.idx,        c.model,
                                      c.sum,      c.n,          c.speech_ms,
                                      c.profile_id, c.score,    c.user_set};
}

}  // namespace speakers
}  // namespace zc_engine
