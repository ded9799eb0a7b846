// The user's assignments of time ranges of a recording to voices, and their application to the
// recording's speakers and event labels (again after every new clustering).
#include <string>

#include "zc_core/error.hpp"
#include "zc_store/store.hpp"

namespace zc_store {
namespace {

struct Override {
  std::int64_t start_ms;
  std::int64_t end_ms;
  std::optional<std::string> profile_id;
};

// The speaker index that takes the range: a user-set speaker of that voice already speaking in it
// (real speakers before placeholders), else a placeholder of that voice, else a new index.
std::int64_t target_speaker(Connection& c, const std::string& session_id, const Override& o) {
  {
    auto st = c.prepare(
        "SELECT s.idx FROM session_speakers s WHERE s.session_id = ?1 AND s.user_set = 1 "
        "AND s.profile_id IS ?2 AND EXISTS (SELECT 1 FROM transcript_events t "
        "WHERE t.session_id = ?1 AND t.speaker = s.idx AND t.start_ms < ?4 AND t.end_ms > ?3) "
        "ORDER BY s.model = '', s.idx LIMIT 1");
    st.bind(1, session_id).bind(2, o.profile_id).bind(3, o.start_ms).bind(4, o.end_ms);
    if (st.step()) return st.int64(0);
  }
  {
    auto st = c.prepare(
        "SELECT idx FROM session_speakers WHERE session_id = ?1 AND model = '' "
        "AND profile_id IS ?2 AND user_set = 1 ORDER BY idx LIMIT 1");
    st.bind(1, session_id).bind(2, o.profile_id);
    if (st.step()) return st.int64(0);
  }
  auto st =
      c.prepare("SELECT coalesce(max(idx), 0) + 1 FROM session_speakers WHERE session_id = ?1");
  st.bind(1, session_id);
  st.step();
  return st.int64(0);
}

}  // namespace

void Store::set_speaker_override(const std::string& session_id, std::int64_t start_ms,
                                 std::int64_t end_ms,
                                 const std::optional<std::string>& profile_id) {
  locked([&](Connection& c) {
    if (profile_id) {
      auto st = c.prepare("SELECT 1 FROM voice_profiles WHERE id = ?1");
      st.bind(1, *profile_id);
      if (!st.step()) throw zc_core::Error("No such voice");
    }
    c.prepare(
         "INSERT OR REPLACE INTO speaker_overrides (session_id, start_ms, end_ms, profile_id) "
         "VALUES (?1, ?2, ?3, ?4)")
        .bind(1, session_id)
        .bind(2, start_ms)
        .bind(3, end_ms)
        .bind(4, profile_id)
        .run();
  });
}

void Store::apply_speaker_overrides(const std::string& session_id) {
  locked([&](Connection& c) {
    Transaction tx(c);
    std::vector<Override> overrides;
    {
      // A re-saved range was replaced, which gave it a new row number: rowid order is the order
      // in which the user last saved each range.
      auto st = c.prepare(
          "SELECT start_ms, end_ms, profile_id FROM speaker_overrides WHERE session_id = ?1 "
          "ORDER BY rowid");
      st.bind(1, session_id);
      while (st.step()) overrides.push_back(Override{st.int64(0), st.int64(1), st.opt_text(2)});
    }
    for (const auto& o : overrides) {
      const std::int64_t idx = target_speaker(c, session_id, o);
      c.prepare(
           "INSERT OR IGNORE INTO session_speakers "
           "(session_id, idx, model, sum, n, speech_ms, profile_id, score, user_set) "
           "VALUES (?1, ?2, '', zeroblob(0), 0, 0, ?3, NULL, 1)")
          .bind(1, session_id)
          .bind(2, idx)
          .bind(3, o.profile_id)
          .run();
      // An event moves when the range covers at least half of it.
      c.prepare(
           "UPDATE transcript_events SET speaker = ?2 WHERE session_id = ?1 "
           "AND start_ms < ?4 AND end_ms > ?3 "
           "AND min(end_ms, ?4) - max(start_ms, ?3) >= (end_ms - start_ms + 1) / 2")
          .bind(1, session_id)
          .bind(2, idx)
          .bind(3, o.start_ms)
          .bind(4, o.end_ms)
          .run();
    }
    c.prepare(
         "DELETE FROM session_speakers WHERE session_id = ?1 AND model = '' "
         "AND NOT EXISTS (SELECT 1 FROM transcript_events t WHERE t.session_id = ?1 "
         "AND t.speaker = session_speakers.idx AND t.state IN ('final', 'corrected'))")
        .bind(1, session_id)
        .run();
    tx.commit();
  });
}

}  // namespace zc_store
