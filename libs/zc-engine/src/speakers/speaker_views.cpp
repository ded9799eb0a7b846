// A recording's speakers as the user sees them, with the voice each one may be, the "speakers"
// event that carries them, and the list of enrolled voices.
#include <map>

#include "speaker_support.hpp"
#include "zc_engine/engine.hpp"
#include "zc_store/store.hpp"

namespace zc_engine {

namespace {

using zc_speaker::cluster::Cluster;

bool wants_suggestion(const Cluster& c) { return !c.profile_id && !c.user_set; }

// The model whose voices a recording's speakers are matched against: that of its first speaker
// with a voiceprint; empty when none has one.
std::string model_of(const std::vector<Cluster>& clusters) {
  for (const auto& c : clusters)
    if (!c.model.empty() && !c.sum.empty()) return c.model;
  return {};
}

// How many stretches of the recording's current transcript each speaker was given. A speaker's
// turn count would not do: one made by an assignment has no turns, and turns are not the
// stretches the user sees. A failed read counts as none.
std::map<std::int64_t, std::int64_t> stretches_of(zc_store::Store& store, const std::string& id) {
  try {
    return store.speaker_stretches(id);
  } catch (const std::exception&) {
    return {};
  }
}

zc_core::SpeakerView view_of(const Cluster& c, const std::map<std::string, std::string>& names,
                             const std::map<std::int64_t, std::int64_t>& stretches) {
  zc_core::SpeakerView v;
  v.idx = c.idx;
  v.profile_id = c.profile_id;
  if (c.profile_id) {
    if (auto it = names.find(*c.profile_id); it != names.end()) v.name = it->second;
  }
  v.score = c.score;
  v.user_set = c.user_set;
  v.speech_ms = c.speech_ms;
  if (auto it = stretches.find(c.idx); it != stretches.end()) v.segments = it->second;
  return v;
}

}  // namespace

std::vector<zc_core::SpeakerView> Engine::speakers(const std::string& id) {
  return speakers_of({id}).front();
}

std::vector<std::vector<zc_core::SpeakerView>> Engine::speakers_of(
    const std::vector<std::string>& ids) {
  std::vector<std::vector<Cluster>> clusters(ids.size());
  std::vector<bool> live(ids.size());
  {
    std::lock_guard lock(voices_.sessions_mu);
    for (std::size_t r = 0; r < ids.size(); ++r) {
      if (auto it = voices_.session_voices.find(ids[r]); it != voices_.session_voices.end()) {
        clusters[r] = it->second.clusters;
        live[r] = true;
      }
    }
  }
  for (std::size_t r = 0; r < ids.size(); ++r) {
    if (live[r]) continue;
    try {
      for (const auto& row : store_->session_speakers(ids[r]))
        clusters[r].push_back(speakers::cluster_of(row));
    } catch (const std::exception&) {
    }
  }
  const auto t = speakers::thresholds(*this);

  // Only the linked voices' names: reading every profile with its counts would cost more than
  // the rest of the view on a large voice library.
  std::map<std::string, std::string> names;
  std::vector<std::vector<zc_core::SpeakerView>> out(ids.size());
  for (std::size_t r = 0; r < ids.size(); ++r) {
    if (clusters[r].empty()) continue;
    const auto stretches = stretches_of(*store_, ids[r]);
    for (const auto& c : clusters[r]) {
      if (c.profile_id && !names.contains(*c.profile_id)) {
        try {
          if (auto p = store_->voice_profile(*c.profile_id)) names.emplace(*c.profile_id, p->name);
        } catch (const std::exception&) {
        }
      }
      out[r].push_back(view_of(c, names, stretches));
    }
  }

  // Suggestions: the unlinked speakers of the recordings that match against one model meet that
  // model's voices in one pass over their samples.
  std::map<std::string, std::vector<std::size_t>> by_model;
  for (std::size_t r = 0; r < ids.size(); ++r)
    if (auto m = model_of(clusters[r]); !m.empty()) by_model[m].push_back(r);
  for (const auto& [model, recordings] : by_model) {
    const auto profiles = this->profiles(model);
    std::vector<std::vector<float>> centroids;
    std::vector<zc_core::SpeakerView*> wanting;
    for (const auto r : recordings) {
      for (std::size_t i = 0; i < clusters[r].size(); ++i) {
        if (!wants_suggestion(clusters[r][i])) continue;
        centroids.push_back(clusters[r][i].centroid());
        wanting.push_back(&out[r][i]);
      }
    }
    const auto matches = zc_speaker::cluster::best_each(*profiles, centroids);
    for (std::size_t k = 0; k < wanting.size(); ++k) {
      const auto& match = matches[k];
      if (match && match->score >= t.suggest)
        wanting[k]->suggestion =
            zc_core::SpeakerSuggestion{match->profile->id, match->profile->name, match->score};
    }
  }
  return out;
}

std::vector<zc_store::voices::VoiceProfileRow> Engine::voices() { return store_->voice_profiles(); }

void Engine::emit_speakers(const std::string& id) {
  emit(zc_core::events::Speakers{id, speakers(id)});
}

void Engine::emit_speakers(const std::vector<std::string>& ids) {
  auto views = speakers_of(ids);
  for (std::size_t r = 0; r < ids.size(); ++r)
    emit(zc_core::events::Speakers{ids[r], std::move(views[r])});
}

}  // namespace zc_engine
