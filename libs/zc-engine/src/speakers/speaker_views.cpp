// A recording's speakers as the user sees them, with the voice each one may be, and the
// "speakers" event that carries them.
#include "speaker_support.hpp"
#include "zc_engine/engine.hpp"

namespace zc_engine {

namespace {

std::vector<zc_core::SpeakerView> views_of(const std::vector<zc_speaker::cluster::Cluster>& clusters,
                                           const std::vector<zc_speaker::cluster::Profile>& profiles,
                                           const std::map<std::string, std::string>& names,
                                           const zc_speaker::cluster::Thresholds& t) {
  std::vector<zc_core::SpeakerView> out;
  out.reserve(clusters.size());
  for (const auto& c : clusters) {
    zc_core::SpeakerView v;
    v.idx = c.idx;
    v.profile_id = c.profile_id;
    if (c.profile_id) {
      if (auto it = names.find(*c.profile_id); it != names.end()) v.name = it->second;
    }
    v.score = c.score;
    v.user_set = c.user_set;
    v.speech_ms = c.speech_ms;
    v.segments = c.n;
    if (!c.profile_id && !c.user_set) {
      const auto match = zc_speaker::cluster::best(profiles, c.centroid());
      if (match && match->score >= t.suggest)
        v.suggestion = zc_core::SpeakerSuggestion{match->profile->id, match->profile->name,
                                                  match->score};
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::vector<zc_core::SpeakerView> Engine::speakers(const std::string& id) {
  std::optional<std::vector<zc_speaker::cluster::Cluster>> clusters;
  {
    std::lock_guard lock(voices_.sessions_mu);
    if (auto it = voices_.session_voices.find(id); it != voices_.session_voices.end())
      clusters = it->second.clusters;
  }
  if (!clusters) {
    clusters.emplace();
    try {
      for (const auto& row : store_->session_speakers(id))
        clusters->push_back(speakers::cluster_of(row));
    } catch (const std::exception&) {
    }
  }
  const auto t = speakers::thresholds(*this);
  speakers::ProfileList profiles;
  for (const auto& c : *clusters) {
    if (!c.model.empty() && !c.sum.empty()) {
      profiles = this->profiles(c.model);
      break;
    }
  }
  // Only the linked voices' names: reading every profile with its counts would cost more than
  // the rest of the view on a large voice library.
  std::map<std::string, std::string> names;
  for (const auto& c : *clusters) {
    if (!c.profile_id || names.contains(*c.profile_id)) continue;
    try {
      if (auto p = store_->voice_profile(*c.profile_id)) names.emplace(p->id, std::move(p->name));
    } catch (const std::exception&) {
    }
  }
  static const std::vector<zc_speaker::cluster::Profile> kNone;
  return views_of(*clusters, profiles ? *profiles : kNone, names, t);
}

void Engine::emit_speakers(const std::string& id) {
  emit(zc_core::events::Speakers{id, speakers(id)});
}

}  // namespace zc_engine
