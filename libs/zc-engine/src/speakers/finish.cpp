// The speakers of a finished recording: all its turns clustered once more, matched one to one to
// the enrolled voices, given automatic voices, stored and numbered by first appearance.
#include <algorithm>
#include <map>

#include "finish_fallback.hpp"
#include "speaker_support.hpp"
#include "voice_matching.hpp"
#include "zc_engine/engine.hpp"

namespace zc_engine {

namespace {

using zc_speaker::cluster::Cluster;

// Automatic voices for frequent speakers that no voice names or nearly matches.
void create_automatic_voices(Engine& engine, const std::string& id,
                             std::vector<Cluster>& clusters,
                             const std::vector<speakers::LabelledTurn>& assignments,
                             const std::vector<zc_speaker::cluster::Profile>& profiles,
                             const zc_speaker::cluster::Thresholds& t,
                             const zc_core::config::VoiceprintConfig& vp) {
  // Only clusters that neither the user nor matching has settled get this far, and both minimums
  // must be reached; a cluster exactly at auto_min_turns and auto_min_speech_ms qualifies.
  for (auto& c : clusters) {
    if (c.user_set || c.profile_id || c.n < vp.auto_min_turns ||
        c.speech_ms < vp.auto_min_speech_ms)
      continue;
    const auto centroid = c.centroid();
    const auto match = zc_speaker::cluster::best(profiles, centroid);
    // The profiles are a snapshot taken before this loop, so a voice created for one cluster is
    // not weighed against the next.
    if (match && match->score >= t.suggest) continue;
    const speakers::LabelledTurn* first = nullptr;
    const speakers::LabelledTurn* longest = nullptr;
    for (const auto& a : assignments) {
      if (a.idx != c.idx) continue;
      if (!first) first = &a;
      // The >= lets the later of two equally long turns win: with turns of 4000, 6000 and 6000 ms
      // the third is kept. Its range goes to the store with the new voice, while the vector passed
      // along is the centroid of the whole cluster.
      if (!longest || a.end_ms - a.start_ms >= longest->end_ms - longest->start_ms) longest = &a;
    }
    // first and longest are set by the same turns, so this one test covers both dereferences
    // below.
    if (!first) continue;
    std::string voice = engine.store()->create_automatic_voice(
        id, first->start_ms, c.model, centroid, longest->start_ms, longest->end_ms);
    if (voice.empty())
      c.profile_id.reset();
    else
      c.profile_id = std::move(voice);
  }
}

}  // namespace

// Turns are settled before voice_lock is taken. The optional tells failure from emptiness: only an
// exception leaves it unset and leads to the live speakers, while an empty list still goes to
// finish_diarization and ends there.
void Engine::finish_speakers(const std::string& id) {
  std::optional<std::vector<zc_store::voices::VoiceTurn>> turns;
  try {
    turns = settle_turns(id);
  } catch (const std::exception& e) {
    speakers::log()->warn("Could not segment speaker turns session={} error={}", id, e.what());
  }
  std::lock_guard lock(voices_.voice_lock);
  if (turns) {
    try {
      finish_diarization(id, *turns);
      // Reached only when clustering went through; an exception falls out of this block to the
      // live speakers, still under voice_lock.
      return;
    } catch (const std::exception& e) {
      speakers::log()->warn("Could not finalize speaker segmentation session={} error={}", id,
                            e.what());
    }
  }
  speakers::finish_live_speakers(*this, id);
}

void Engine::finish_diarization(const std::string& id,
                                const std::vector<zc_store::voices::VoiceTurn>& turns) {
  const auto vp = config().voiceprints;
  const auto events = store_->transcript(id);
  // Read before the stored speakers are replaced below. A value without a voice is meaningful too:
  // the user settled that this speaker has none, and the flag carried over keeps an automatic
  // voice from being created for it.
  std::map<std::int64_t, std::optional<std::string>> user_set;
  for (const auto& row : store_->session_speakers(id))
    if (row.user_set) user_set.emplace(row.idx, row.profile_id);
  // Without turns nothing is stored or sent, and the existing speakers stay as they are; front()
  // below also needs at least one turn.
  if (turns.empty()) return;
  const std::string& model = turns.front().model;
  const auto profiles = this->profiles(model);
  const auto t = speakers::thresholds(*this);

  std::vector<Cluster> clusters;
  std::vector<speakers::LabelledTurn> assignments;
  assignments.reserve(turns.size());
  for (const auto& turn : turns) {
    const auto a = zc_speaker::cluster::assign(clusters, turn.model, turn.vector,
                                               turn.end_ms - turn.start_ms, t);
    // The idx is kept rather than the position, because the merge pairs below name clusters by
    // idx.
    assignments.push_back({turn.start_ms, turn.end_ms, clusters[a.position].idx});
  }
  // Pairs are applied in the order given, so chains resolve: if 3 goes into 2 and then 2 into 1, a
  // turn labelled 3 becomes 2 and ends as 1.
  for (const auto& pair : zc_speaker::cluster::merge_all(clusters, t))
    for (auto& a : assignments)
      if (a.idx == pair.absorbed) a.idx = pair.kept;

  std::vector<std::pair<std::string, std::optional<std::int64_t>>> labels;
  labels.reserve(events.size());
  for (const auto& ev : events) {
    const auto now = speakers::strongest_overlap(assignments, ev.start_ms, ev.end_ms);
    // The voice the user chose for the old speaker goes with its speech to the new one.
    if (now && ev.speaker) {
      if (auto chosen = user_set.find(*ev.speaker); chosen != user_set.end()) {
        for (auto& c : clusters) {
          if (c.idx != *now) continue;
          // When events of several user-set speakers land in one new cluster, the last such event
          // decides its voice. This runs before matching, so matching sees the user's choices.
          c.user_set = true;
          c.profile_id = chosen->second;
          c.score.reset();
        }
      }
    }
    labels.emplace_back(ev.id, now);
  }

  speakers::match_one_to_one(clusters, model, *profiles, t, vp.match_margin);
  if (vp.auto_create && !events.empty() && !clusters.empty())
    create_automatic_voices(*this, id, clusters, assignments, *profiles, t, vp);

  std::vector<zc_store::voices::SpeakerRow> rows;
  rows.reserve(clusters.size());
  for (const auto& c : clusters) rows.push_back(speakers::row_of(id, c));
  // Rows and labels share the idx values of this clustering, so they are replaced together;
  // renumbering comes last because it changes those numbers.
  store_->replace_diarization(id, rows, labels);
  store_->apply_speaker_overrides(id);
  store_->renumber_speakers(id);

  // New voices make the cached profiles stale, and the live entry still holds the old numbering,
  // so both are dropped before the speakers are sent.
  forget_profiles();
  forget_session_voices(id);
  emit_speakers(id);
}

}  // namespace zc_engine
