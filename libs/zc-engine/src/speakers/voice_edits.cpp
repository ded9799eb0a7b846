// Changes of enrolled voices (rename, delete, merge) and of who speaks when in a recording.
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/speakers/clean_name.hpp"

namespace zc_engine {

// Cleans the name before taking voice_lock, then leaves the rest to rename_voice_locked, which
// takes no lock itself.
zc_store::voices::VoiceProfileRow Engine::rename_voice(const std::string& profile_id,
                                                       const std::string& name) {
  const std::string cleaned = speakers::clean_name(name);
  std::lock_guard voice_lock(voices_.voice_lock);
  return rename_voice_locked(profile_id, cleaned);
}

// Expects voice_lock to be held and the name to be cleaned already. The lock spans the name lookup
// and the rename, so no other edit made under it can claim the name in between.
zc_store::voices::VoiceProfileRow Engine::rename_voice_locked(const std::string& profile_id,
                                                              const std::string& name) {
  const std::optional<std::string> named = store_->voice_profile_by_name(name);
  // A voice may be renamed to the name it already has, since the lookup then returns its own id.
  if (named && *named != profile_id)
    throw zc_core::Error("Another voice is already called \u201c" + name + "\u201d");
  if (!store_->rename_voice_profile(profile_id, name)) throw zc_core::Error("No such voice");
  speakers::invalidate_profiles(*this);
  std::vector<std::string> touched;
  // The rename is stored by now, so a failed lookup must not report it as failed. The list stays
  // empty, no recording is notified, and the renamed row is still returned.
  try {
    touched = store_->sessions_with_voice(profile_id);
  } catch (const std::exception&) {
  }
  for (const auto& session : touched) emit_speakers(session);
  std::optional<zc_store::voices::VoiceProfileRow> row = store_->voice_profile(profile_id);
  if (!row) throw zc_core::Error("No such voice");
  return std::move(*row);
}

void Engine::delete_voice(const std::string& profile_id) {
  std::lock_guard voice_lock(voices_.voice_lock);
  // Both lists are read while the profile still exists, as the steps after the deletion need them.
  const std::vector<std::string> touched = store_->sessions_with_voice(profile_id);
  const std::vector<zc_store::voices::VoiceClip> clips = store_->voice_clips(profile_id);
  if (!store_->delete_voice_profile(profile_id)) throw zc_core::Error("No such voice");
  clean_local_clips(clips);
  {
    std::lock_guard lock(voices_.sessions_mu);
    for (auto& [session, live] : voices_.session_voices) {
      for (auto& cluster : live.clusters) {
        if (cluster.profile_id != profile_id) continue;
        cluster.profile_id.reset();
        cluster.score.reset();
        // A user's choice of the deleted voice is dropped too, because matched_by_model refuses
        // user_set clusters and would keep this one from being linked again.
        cluster.user_set = false;
      }
    }
  }
  speakers::invalidate_profiles(*this);
  rematch_all();
  for (const auto& session : touched) emit_speakers(session);
}

void Engine::merge_voices(const std::string& keep, const std::string& absorbed) {
  std::lock_guard voice_lock(voices_.voice_lock);
  // Read before the merge, while recordings can still be found under the absorbed id.
  const std::vector<std::string> touched = store_->sessions_with_voice(absorbed);
  store_->merge_voice_profiles(keep, absorbed);
  for (const auto& session : touched) forget_session_voices(session);
  speakers::invalidate_profiles(*this);
  for (const auto& session : touched) emit_speakers(session);
}

std::vector<zc_core::SpeakerView> Engine::set_speaker_override(
    const std::string& id, std::int64_t start_ms, std::int64_t end_ms,
    const std::optional<std::string>& voice) {
  // Refuses negative starts and empty or reversed ranges: 0 to 1 passes, 500 to 500 does not.
  if (start_ms < 0 || start_ms >= end_ms) throw zc_core::Error("Invalid speaker range");
  if (!store_->session(id)) throw zc_core::Error("No such recording");
  std::lock_guard voice_lock(voices_.voice_lock);
  // The override is stored, then applied, and the voices held for the recording are forgotten
  // before the speakers are emitted and returned, so both come after the change.
  store_->set_speaker_override(id, start_ms, end_ms, voice);
  store_->apply_speaker_overrides(id);
  forget_session_voices(id);
  emit_speakers(id);
  return speakers(id);
}

}  // namespace zc_engine
