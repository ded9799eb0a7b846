// Linking every speaker of the current model to the voices again after the voices changed.
#include <algorithm>
#include <set>

#include "speaker_support.hpp"
#include "voice_matching.hpp"
#include "zc_engine/engine.hpp"

namespace zc_engine {

namespace {

using zc_speaker::cluster::Cluster;

// One finished recording's speakers, as they are stored.
struct Finished {
  std::string id;
  std::vector<Cluster> clusters;
};

// The stored speakers of the finished recordings that have speakers of `model`, grouped by
// recording; recordings in `live` are left out. A failed read gives none.
std::vector<Finished> finished_recordings(zc_store::Store& store, const std::string& model,
                                          const std::set<std::string>& live) {
  std::vector<zc_store::voices::SpeakerRow> rows;
  try {
    rows = store.speakers_of_recordings_with_model(model);
  } catch (const std::exception&) {
  }
  std::vector<Finished> out;
  for (auto& r : rows) {
    if (live.contains(r.session_id)) continue;
    if (out.empty() || out.back().id != r.session_id) out.push_back({r.session_id, {}});
    out.back().clusters.push_back(speakers::cluster_of(std::move(r)));
  }
  return out;
}

}  // namespace

void Engine::rematch_all() {
  std::string model;
  {
    std::shared_lock lock(voices_.embedder_mu);
    if (!voices_.voice_embedder) return;
    model = voices_.voice_embedder->model_id();
  }
  const auto t = speakers::thresholds(*this);
  const float margin = config().voiceprints.match_margin;
  const speakers::ProfileList profiles = this->profiles(model);

  // The caller holds voice_lock, so no other change of speakers runs meanwhile: session_voices is
  // held only while the live clusters are relinked, and everything changed is saved at the end.
  std::vector<zc_store::voices::SpeakerRow> changed;
  std::vector<std::string> noted;
  std::set<std::string> live;
  {
    std::lock_guard lock(voices_.sessions_mu);
    // Live speakers are provisional: each follows its best voice on its own (all of them scored
    // in one pass).
    std::vector<zc_speaker::cluster::Cluster*> clusters;
    std::vector<const std::string*> owners;
    for (auto& [id, entry] : voices_.session_voices) {
      live.insert(id);
      for (auto& c : entry.clusters) {
        clusters.push_back(&c);
        owners.push_back(&id);
      }
    }
    const auto relinked = zc_speaker::cluster::relink_each(clusters, *profiles, t);
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      if (!relinked[i]) continue;
      changed.push_back(speakers::row_of(*owners[i], *clusters[i]));
      noted.push_back(*owners[i]);
    }
  }

  // A finished recording's speakers were matched one voice each; keep it so. All its speakers
  // are read, as a placeholder's voice is taken too. The scores of every speaker to be matched
  // come from one pass over the voices' samples.
  auto finished = finished_recordings(*store_, model, live);
  std::vector<std::vector<float>> centroids;
  for (const auto& f : finished)
    for (const auto& c : f.clusters)
      if (speakers::matched_by_model(c, model)) centroids.push_back(c.centroid());
  const auto scores = zc_speaker::cluster::scores_each(*profiles, centroids);
  std::size_t next = 0;
  std::vector<const float*> cluster_scores;
  std::vector<std::optional<std::string>> before;
  for (auto& f : finished) {
    cluster_scores.assign(f.clusters.size(), nullptr);
    before.clear();
    for (std::size_t i = 0; i < f.clusters.size(); ++i) {
      before.push_back(f.clusters[i].profile_id);
      if (speakers::matched_by_model(f.clusters[i], model))
        cluster_scores[i] = scores.data() + profiles->size() * next++;
    }
    speakers::match_one_to_one(f.clusters, model, *profiles, t, margin, cluster_scores);
    for (std::size_t i = 0; i < f.clusters.size(); ++i) {
      if (f.clusters[i].profile_id == before[i]) continue;
      changed.push_back(speakers::row_of(f.id, f.clusters[i]));
      noted.push_back(f.id);
    }
  }

  try {
    store_->save_speakers(changed);
  } catch (const std::exception& e) {
    speakers::log()->warn("could not save matched speakers error={}", e.what());
  }
  noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
  emit_speakers(noted);
}

}  // namespace zc_engine
