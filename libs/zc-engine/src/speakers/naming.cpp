// Naming a speaker of a recording: linking it to a voice (renaming or merging the automatic voice
// it had), learning its voice as a pinned sample and pinning its transcript to that voice.
#include <fmt/format.h>

#include <algorithm>

#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/speakers/clean_name.hpp"

namespace zc_engine {
namespace {

using zc_speaker::cluster::Cluster;

// The recording's live speakers, made from its stored ones when it has none yet (an unreadable
// store counts as no speakers). Called with sessions_mu held.
speakers::SessionVoices& entry_of(speakers::Voices& voices, zc_store::Store& store,
                                  const std::string& id) {
  auto it = voices.session_voices.find(id);
  if (it != voices.session_voices.end()) return it->second;
  speakers::SessionVoices fresh;
  try {
    for (const auto& row : store.session_speakers(id))
      fresh.clusters.push_back(speakers::cluster_of(row));
  } catch (const std::exception&) {
  }
  return voices.session_voices.emplace(id, std::move(fresh)).first->second;
}

Cluster& cluster_at(speakers::SessionVoices& entry, std::int64_t idx) {
  auto it = std::find_if(entry.clusters.begin(), entry.clusters.end(),
                         [idx](const Cluster& c) { return c.idx == idx; });
  if (it == entry.clusters.end())
    throw zc_core::Error(fmt::format("No speaker {} in this recording", idx));
  return *it;
}

bool is_automatic(zc_store::Store& store, const std::string& profile_id) {
  try {
    return store.is_automatic_voice(profile_id);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::vector<zc_core::SpeakerView> Engine::name_speaker(const std::string& id, std::int64_t idx,
                                                       const std::optional<std::string>& name) {
  std::optional<std::string> cleaned;
  if (name) cleaned = speakers::clean_name(*name);
  std::lock_guard voice_lock(voices_.voice_lock);
  return name_speaker_locked(id, idx, cleaned);
}

std::vector<zc_core::SpeakerView> Engine::name_speaker_locked(
    const std::string& id, std::int64_t idx, const std::optional<std::string>& name) {
  const std::vector<zc_core::TranscriptEvent> transcript = store_->transcript(id);
  std::optional<std::string> linked;
  {
    std::lock_guard lock(voices_.sessions_mu);
    linked = cluster_at(entry_of(voices_, *store_, id), idx).profile_id;
  }

  // A speaker known only by an automatic voice: the name goes to that voice, or the voice joins
  // the one already called so, and every recording using it shows the change.
  std::optional<std::string> target;
  std::vector<std::string> touched;
  if (linked && name && is_automatic(*store_, *linked)) {
    const std::optional<std::string> named = store_->voice_profile_by_name(*name);
    if (named && *named != *linked) {
      touched = store_->sessions_with_voice(*linked);
      store_->merge_voice_profiles(*named, *linked);
      target = named;
    } else {
      store_->rename_voice_profile(*linked, *name);
      touched = store_->sessions_with_voice(*linked);
      target = linked;
    }
    for (const auto& session : touched) forget_session_voices(session);
  } else if (name) {
    target = store_->voice_profile_by_name(*name);
    if (!target) target = store_->create_voice_profile(*name);
  }

  {
    std::lock_guard lock(voices_.sessions_mu);
    Cluster& cluster = cluster_at(entry_of(voices_, *store_, id), idx);
    if (cluster.user_set && cluster.profile_id && cluster.profile_id != target)
      store_->remove_voice_samples(*cluster.profile_id, id);
    if (target && !cluster.sum.empty()) {
      const std::vector<float> centroid = cluster.centroid();
      clean_local_clips(store_->add_voice_sample(*target, cluster.model, centroid, id, true));
    }
    cluster.profile_id = target;
    cluster.score.reset();
    cluster.user_set = true;
    store_->save_speaker(speakers::row_of(id, cluster));
    // The assignments keep the choice through a later re-clustering of the recording.
    for (const auto& event : transcript)
      if (event.speaker == idx) store_->set_speaker_override(id, event.start_ms, event.end_ms, target);
    store_->recover_voice_clips(id);
  }

  if (!is_active(id)) forget_session_voices(id);
  speakers::invalidate_profiles(*this);
  rematch_all();
  for (const auto& session : touched)
    if (session != id) emit_speakers(session);
  emit_speakers(id);
  return speakers(id);
}

std::vector<zc_core::SpeakerView> Engine::edit_live_speaker(const std::string& id,
                                                            std::int64_t idx,
                                                            const std::string& name) {
  const std::string cleaned = speakers::clean_name(name);
  std::lock_guard voice_lock(voices_.voice_lock);
  const std::optional<zc_store::SessionRow> row = store_->session(id);
  if (!row || (row->status != "capturing" && row->status != "paused" &&
               row->status != "reconnecting"))
    throw zc_core::Error("This recording is no longer active");
  const std::vector<zc_store::voices::SpeakerRow> stored = store_->session_speakers(id);
  auto it = std::find_if(stored.begin(), stored.end(),
                         [idx](const zc_store::voices::SpeakerRow& s) { return s.idx == idx; });
  if (it == stored.end()) throw zc_core::Error(fmt::format("No speaker {} in this recording", idx));
  if (it->profile_id && !store_->is_automatic_voice(*it->profile_id)) {
    rename_voice_locked(*it->profile_id, cleaned);
    return speakers(id);
  }
  return name_speaker_locked(id, idx, cleaned);
}

}  // namespace zc_engine
