/*
 * Closes a recording from speaker clusters that already exist instead of clustering its turns
 * anew. The clusters are moved out of the shared live map, or rebuilt from stored rows, and then
 * merged, relinked and saved one by one. Clusters the user tied to a voice also give that voice a
 * sample. Store writes sit in small try blocks, so a failure in one leaves the later ones to run.
 */
#include "finish_fallback.hpp"

#include <algorithm>

#include "speaker_support.hpp"

namespace zc_engine::speakers {

void finish_live_speakers(Engine& engine, const std::string& id) {
  auto& store = *engine.store();
  auto& voices = engine.voice_state();
  const auto t = thresholds(engine);
  std::optional<std::vector<zc_speaker::cluster::Cluster>> taken;
  {
    std::lock_guard lock(voices.sessions_mu);
    if (auto it = voices.session_voices.find(id); it != voices.session_voices.end()) {
      // Taking the clusters and erasing the entry under one lock leaves no live state behind. An
      // entry with no clusters still counts as taken, so the stored rows are not read in that
      // case.
      taken = std::move(it->second.clusters);
      voices.session_voices.erase(it);
    }
  }
  std::vector<zc_speaker::cluster::Cluster> clusters;
  if (taken) {
    clusters = std::move(*taken);
  } else {
    try {
      for (const auto& row : store.session_speakers(id)) clusters.push_back(cluster_of(row));
    } catch (const std::exception&) {
    }
  }

  // The first cluster with both a model and a vector sum sets the model for everything below. If
  // there is none, nothing can be compared, and only the overrides are applied.
  const auto first = std::find_if(clusters.begin(), clusters.end(), [](const auto& c) {
    return !c.model.empty() && !c.sum.empty();
  });
  if (first == clusters.end()) {
    try {
      store.apply_speaker_overrides(id);
    } catch (const std::exception&) {
    }
    engine.emit_speakers(id);
    return;
  }
  const std::string model = first->model;
  bool current = false;
  {
    std::shared_lock lock(voices.embedder_mu);
    // Having no model loaded counts as current, so links are refreshed unless a different model is
    // loaded.
    current = !voices.voice_embedder || voices.voice_embedder->model_id() == model;
  }

  for (const auto& pair : zc_speaker::cluster::merge_all(clusters, t)) {
    const auto kept = std::find_if(clusters.begin(), clusters.end(),
                                   [&](const auto& c) { return c.idx == pair.kept; });
    if (kept == clusters.end()) continue;
    try {
      store.merge_speaker(row_of(id, *kept), pair.absorbed);
    } catch (const std::exception& e) {
      log()->warn("could not merge speakers session={} error={}", id, e.what());
    }
  }

  const auto profiles = engine.profiles(model);
  bool added = false;
  for (auto& c : clusters) {
    // Vectors of different models cannot be compared, so clusters from another model are neither
    // relinked nor saved here.
    if (c.model != model) continue;
    if (current) zc_speaker::cluster::relink(c, *profiles, t);
    try {
      store.save_speaker(row_of(id, c));
    } catch (const std::exception&) {
    }
    if (!current || !c.user_set || !c.profile_id) continue;
    // The user's choice teaches the voice this recording's speech.
    try {
      engine.clean_local_clips(store.add_voice_sample(*c.profile_id, model, c.centroid(),
                                                              id, true));
      added = true;
    } catch (const std::exception&) {
    }
  }
  // Dropped only after the loop, so every cluster was linked against the same set of profiles.
  if (added) engine.forget_profiles();

  try {
    // These three share one try block: a failure skips the steps after it, but the speakers are
    // still sent.
    store.recover_voice_clips(id);
    store.apply_speaker_overrides(id);
    store.renumber_speakers(id);
  } catch (const std::exception& e) {
    log()->warn("Could not finalize recording speaker labels session={} error={}", id, e.what());
  }
  engine.emit_speakers(id);
}

}  // namespace zc_engine::speakers
