// Learning from live speech: automatic voices for frequent speakers nobody has named, and new
// samples for voices recognised with confidence.
#include <algorithm>

#include "live_state.hpp"
#include "speaker_support.hpp"
#include "zc_speaker/similarity.hpp"

namespace zc_engine {

namespace speakers {

bool still_labelled(Engine& engine, const std::string& id) {
  try {
    const auto row = engine.store()->session(id);
    return row && row->failure != "cancelled";
  } catch (const std::exception&) {
    return false;
  }
}

// Starting from stored speakers lets new speech join them under their existing idx. If they cannot
// be read, the entry holds what was built so far and is kept, so the store is not asked again
// until the entry is forgotten.
SessionVoices& live_entry(Engine& engine, const std::string& id) {
  auto& map = engine.voice_state().session_voices;
  auto it = map.find(id);
  if (it != map.end()) return it->second;
  SessionVoices entry;
  try {
    for (const auto& row : engine.store()->session_speakers(id))
      entry.clusters.push_back(cluster_of(row));
  } catch (const std::exception&) {
  }
  return map.emplace(id, std::move(entry)).first->second;
}

bool relink_and_save(Engine& engine, const std::string& id,
                     std::vector<zc_speaker::cluster::Cluster>& clusters,
                     std::vector<std::size_t> positions,
                     const std::vector<zc_speaker::cluster::Profile>& profiles,
                     const zc_speaker::cluster::Thresholds& thresholds) {
  // unique removes only neighbouring repeats, hence the sort: 2, 0, 2 becomes 0, 2, 2 and then 0,
  // 2. Without it one cluster would be relinked and saved twice.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<zc_speaker::cluster::Cluster*> touched;
  // Pointers into clusters: nothing may be added to or removed from the vector until the rows are
  // built.
  for (const auto p : positions) touched.push_back(&clusters[p]);
  const auto changed = zc_speaker::cluster::relink_each(touched, profiles, thresholds);
  std::vector<zc_store::voices::SpeakerRow> rows;
  // Built after relinking, so the rows carry the new links.
  for (const auto* c : touched) rows.push_back(row_of(id, *c));
  engine.store()->save_speakers(rows);
  return std::find(changed.begin(), changed.end(), true) != changed.end();
}

bool learn_from_turns(Engine& engine, const std::string& id, SessionVoices& entry,
                      const std::map<std::int64_t, zc_store::voices::VoiceTurn>& remembered,
                      const std::vector<zc_speaker::cluster::Profile>& profiles,
                      const zc_speaker::cluster::Thresholds& thresholds) {
  bool linked = false;
  for (const auto& [idx, turn] : remembered) {
    auto c = std::find_if(entry.clusters.begin(), entry.clusters.end(),
                          [idx = idx](const auto& x) { return x.idx == idx; });
    if (c == entry.clusters.end()) continue;
    bool learned = false;
    try {
      // operator[] would insert a start of 0 for an unknown idx; both callers fill first_seen
      // whenever they fill remembered, so the start is there.
      learned = engine.learn_live_voice(id, *c, entry.first_seen[idx], turn, profiles, thresholds);
    } catch (const std::exception& e) {
      log()->warn("Could not save live voice sample session={} error={}", id, e.what());
      continue;
    }
    if (!learned) continue;
    try {
      engine.store()->save_speaker(row_of(id, *c));
    } catch (const std::exception& e) {
      log()->warn("Could not link saved voice to speaker session={} error={}", id, e.what());
    }
    // Set even if saving the row failed: the voice itself has already changed in the store, so the
    // caller must still drop its cached profiles.
    linked = true;
  }
  return linked;
}

}  // namespace speakers

// Runs after relinking, with one turn per speaker. A speaker without a voice may get an automatic
// one from this turn; a speaker with a voice may add the turn to it as a sample. Speakers the user
// has set, or with too little speech, do neither.
bool Engine::learn_live_voice(const std::string& id, zc_speaker::cluster::Cluster& c,
                              std::int64_t first_ms, const zc_store::voices::VoiceTurn& turn,
                              const std::vector<zc_speaker::cluster::Profile>& profiles,
                              const zc_speaker::cluster::Thresholds& t) {
  const auto vp = config().voiceprints;
  if (c.user_set || c.n < vp.auto_min_turns || c.speech_ms < vp.auto_min_speech_ms) return false;
  const auto centroid = c.centroid();

  if (!c.profile_id) {
    // A speaker that some voice nearly matches is offered as a suggestion instead.
    const auto match = zc_speaker::cluster::best(profiles, centroid);
    if (match && match->score >= t.suggest) return false;
    // The turn's own vector becomes the voice, not the centroid, so it has to be typical of its
    // speaker. With named at 0.6, a turn at 0.55 creates nothing, and a later chunk can try again.
    if (zc_speaker::cosine(centroid, turn.vector) < t.named) return false;
    std::string voice = store_->create_automatic_voice(id, first_ms, turn.model, turn.vector,
                                                       turn.start_ms, turn.end_ms);
    // No voice came back, so the cluster stays unlinked and remains open to a later attempt.
    if (voice.empty()) return false;
    c.profile_id = std::move(voice);
    return true;
  }

  const auto own = std::find_if(profiles.begin(), profiles.end(),
                                [&](const auto& p) { return p.id == *c.profile_id; });
  // The linked voice may be missing from the profiles passed in, and then there is no score to
  // judge the turn by.
  if (own == profiles.end()) return false;
  const auto scores = zc_speaker::cluster::scores(profiles, turn.vector);
  // scores runs parallel to profiles, so the voice's position in one is its index in the other.
  const float score = scores[static_cast<std::size_t>(own - profiles.begin())];
  // The stricter limit applies to both the turn and the whole speaker. With named 0.6 and
  // sample_similarity 0.7 the limit is 0.7, so a turn at 0.75 is still refused if its speaker
  // scores 0.68. The margin then looks at rivals: at 0.75 with match_margin 0.05, another voice at
  // 0.72 blocks the sample and one at 0.68 does not.
  const float least = std::max(t.named, vp.sample_similarity);
  if (score < least || !c.score || *c.score < least) return false;
  // Another voice close behind makes the sample ambiguous.
  for (std::size_t p = 0; p < profiles.size(); ++p)
    if (profiles[p].id != own->id && scores[p] > score - vp.match_margin) return false;
  // An empty result means no sample was added. Otherwise it names what clean_local_clips has to
  // deal with, and true tells the caller that the voice changed although the cluster did not.
  const auto released = store_->add_recognized_voice_sample(*c.profile_id, id, turn);
  if (!released) return false;
  clean_local_clips(*released);
  return true;
}

}  // namespace zc_engine
