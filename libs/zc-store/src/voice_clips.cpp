// Voice clips: the audio that lets the user hear a sample, linked to a recording's archive until
// the recording goes, then kept as a file of its own.
#include <string>

#include "zc_store/store.hpp"

namespace zc_store {

voices::VoiceClip voices::clip_from_row(const Statement& row) {
  return VoiceClip{row.text(0),  row.text(1),  row.opt_text(2),
                   row.int64(3), row.int64(4), row.int64(5) != 0};
}

std::vector<voices::VoiceClip> Store::voice_clips(const std::string& profile_id) {
  return locked([&](Connection& c) {
    std::vector<voices::VoiceClip> out;
    auto st = c.prepare(
        "SELECT id, profile_id, session_id, start_ms, end_ms, local_file FROM voice_clips "
        "WHERE profile_id = ?1 ORDER BY rowid DESC");
    st.bind(1, profile_id);
    while (st.step()) out.push_back(voices::clip_from_row(st));
    return out;
  });
}

std::vector<voices::VoiceClip> Store::voice_clips_from_session(const std::string& session_id) {
  return locked([&](Connection& c) {
    std::vector<voices::VoiceClip> out;
    auto st = c.prepare(
        "SELECT id, profile_id, session_id, start_ms, end_ms, local_file FROM voice_clips "
        "WHERE session_id = ?1 AND local_file = 0");
    st.bind(1, session_id);
    while (st.step()) out.push_back(voices::clip_from_row(st));
    return out;
  });
}

void Store::delete_voice_clip(const std::string& id) {
  locked(
      [&](Connection& c) { c.prepare("DELETE FROM voice_clips WHERE id = ?1").bind(1, id).run(); });
}

void Store::detach_voice_clips(const std::string& session_id) {
  locked([&](Connection& c) {
    c.prepare(
         "UPDATE voice_clips SET local_file = 1, session_id = NULL "
         "WHERE session_id = ?1 AND local_file = 0")
        .bind(1, session_id)
        .run();
  });
}

void Store::recover_voice_clips(const std::string& session_id) {
  // One statement: candidates come longest first, so the first insert for a sample id wins and the
  // others are ignored, as is any sample that already has a clip.
  locked([&](Connection& c) {
    c.prepare(
         "INSERT OR IGNORE INTO voice_clips (id, profile_id, session_id, start_ms, end_ms, "
         "local_file) "
         "SELECT v.id, v.profile_id, ?1, t.start_ms, min(t.end_ms, t.start_ms + 20000), 0 "
         "FROM voice_samples v "
         "JOIN session_speakers s ON s.session_id = ?1 AND s.profile_id = v.profile_id "
         "JOIN transcript_events t ON t.session_id = ?1 AND t.speaker = s.idx "
         "AND t.state IN ('final', 'corrected') AND t.end_ms - t.start_ms >= 1000 "
         "WHERE v.session_id = ?1 "
         "ORDER BY t.end_ms - t.start_ms DESC")
        .bind(1, session_id)
        .run();
  });
}

}  // namespace zc_store
