// Linking every speaker of the current model to the voices again after the voices changed.
#include <algorithm>

#include "speaker_support.hpp"
#include "voice_matching.hpp"
#include "zc_engine/engine.hpp"

namespace zc_engine {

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

  std::vector<std::string> noted;
  auto save = [&](const std::string& id, const zc_speaker::cluster::Cluster& c) {
    try {
      store_->save_speaker(speakers::row_of(id, c));
    } catch (const std::exception&) {
    }
    noted.push_back(id);
  };
  {
    std::lock_guard lock(voices_.sessions_mu);
    // Live speakers are provisional: each follows its best voice on its own.
    for (auto& [id, live] : voices_.session_voices) {
      for (auto& c : live.clusters)
        if (zc_speaker::cluster::relink(c, *profiles, t)) save(id, c);
    }
    // A finished recording's speakers were matched one voice each; keep it so.
    std::vector<zc_store::voices::SpeakerRow> rows;
    try {
      rows = store_->speakers_with_model(model);
    } catch (const std::exception&) {
    }
    std::vector<std::string> finished;
    for (const auto& r : rows)
      if (!voices_.session_voices.contains(r.session_id) &&
          (finished.empty() || finished.back() != r.session_id))
        finished.push_back(r.session_id);
    for (const auto& id : finished) {
      // All of the recording's speakers: a placeholder's voice is taken too.
      std::vector<zc_speaker::cluster::Cluster> clusters;
      try {
        for (const auto& r : store_->session_speakers(id)) clusters.push_back(speakers::cluster_of(r));
      } catch (const std::exception&) {
        continue;
      }
      const auto before = clusters;
      speakers::match_one_to_one(clusters, model, *profiles, t, margin);
      for (std::size_t i = 0; i < clusters.size(); ++i)
        if (clusters[i].profile_id != before[i].profile_id) save(id, clusters[i]);
    }
  }
  noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
  for (const auto& id : noted) emit_speakers(id);
}

}  // namespace zc_engine
