// The speakers of each recording: their rows, merging two, replacing them after clustering, and
// renumbering them in order of first speech.
#include <string>

#include "voice_columns.hpp"
#include "zc_store/store.hpp"

namespace zc_store {
namespace {

// Loads and stores session_speakers rows and keeps transcript_events.speaker in step with them,
// since an event points to its speaker only by idx within the recording. Reads select the columns
// below and turn each row into a SpeakerRow with speaker_from_row; writes of whole rows go through
// put_speaker. Store methods do their work inside locked(), and those that issue several writes
// wrap them in a Transaction whose commit comes last, so a failure part way leaves rows and event
// labels as they were.
constexpr const char* kSpeakerColumns =
    "SELECT session_id, idx, model, sum, n, speech_ms, profile_id, score, user_set "
    "FROM session_speakers ";

}  // namespace

// Finds columns by name, so a query may order them freely but must yield all nine. A NULL score
// leaves the field unset, which put_speaker writes back as NULL.
voices::SpeakerRow voices::speaker_from_row(const Statement& row) {
  SpeakerRow s;
  s.session_id = row.text("session_id");
  s.idx = row.int64("idx");
  s.model = row.text("model");
  s.sum = column_vector(row, row.column_index("sum"));
  s.n = row.int64("n");
  s.speech_ms = row.int64("speech_ms");
  s.profile_id = row.opt_text("profile_id");
  if (!row.is_null("score")) s.score = static_cast<float>(row.real("score"));
  s.user_set = row.int64("user_set") != 0;
  return s;
}

// On a key conflict the stored row is replaced whole, not merged, so the caller must pass a
// complete SpeakerRow: an unset score, for example, erases the stored one.
void voices::put_speaker(Connection& conn, const SpeakerRow& s) {
  auto st = conn.prepare(
      "INSERT OR REPLACE INTO session_speakers "
      "(session_id, idx, model, sum, n, speech_ms, profile_id, score, user_set) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  st.bind(1, s.session_id).bind(2, s.idx).bind(3, s.model);
  bind_vector(st, 4, s.sum);
  st.bind(5, s.n).bind(6, s.speech_ms).bind(7, s.profile_id);
  if (s.score)
    st.bind(8, static_cast<double>(*s.score));
  else
    st.bind(8, std::nullopt);
  st.bind(9, s.user_set ? 1 : 0).run();
}

std::vector<voices::SpeakerRow> Store::session_speakers(const std::string& session_id) {
  return locked([&](Connection& c) {
    std::vector<voices::SpeakerRow> out;
    auto st = c.prepare(std::string(kSpeakerColumns) + "WHERE session_id = ?1 ORDER BY idx");
    st.bind(1, session_id);
    while (st.step()) out.push_back(voices::speaker_from_row(st));
    return out;
  });
}

std::vector<voices::SpeakerRow> Store::speakers_with_model(const std::string& model) {
  return locked([&](Connection& c) {
    std::vector<voices::SpeakerRow> out;
    auto st = c.prepare(std::string(kSpeakerColumns) + "WHERE model = ?1 ORDER BY session_id, idx");
    st.bind(1, model);
    while (st.step()) out.push_back(voices::speaker_from_row(st));
    return out;
  });
}

// Selects by recording, not by row: if speaker 1 has the model and speaker 2 of the same recording
// has another, both are returned, where speakers_with_model gives only speaker 1.
std::vector<voices::SpeakerRow> Store::speakers_of_recordings_with_model(const std::string& model) {
  return locked([&](Connection& c) {
    std::vector<voices::SpeakerRow> out;
    auto st = c.prepare(std::string(kSpeakerColumns) +
                        "WHERE session_id IN (SELECT session_id FROM session_speakers "
                        "WHERE model = ?1) ORDER BY session_id, idx");
    st.bind(1, model);
    while (st.step()) out.push_back(voices::speaker_from_row(st));
    return out;
  });
}

std::vector<std::string> Store::sessions_with_voice(const std::string& profile_id) {
  return locked([&](Connection& c) {
    std::vector<std::string> out;
    // Several speakers of one recording can carry the same profile; DISTINCT lists that recording
    // once.
    auto st = c.prepare("SELECT DISTINCT session_id FROM session_speakers WHERE profile_id = ?1");
    st.bind(1, profile_id);
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
}

void Store::save_speaker(const voices::SpeakerRow& speaker) {
  locked([&](Connection& c) { voices::put_speaker(c, speaker); });
}

void Store::save_speakers(const std::vector<voices::SpeakerRow>& speakers) {
  if (speakers.empty()) return;
  locked([&](Connection& c) {
    Transaction tx(c);
    for (const auto& s : speakers) voices::put_speaker(c, s);
    tx.commit();
  });
}

// Stores `kept` as given. Nothing here adds up sum, n or speech_ms, so the caller must have
// combined them with those of the folded speaker. Folding 3 into 1 leaves a gap at 3, which
// renumber_speakers can close.
void Store::merge_speaker(const voices::SpeakerRow& kept, std::int64_t folded_idx) {
  locked([&](Connection& c) {
    Transaction tx(c);
    c.prepare("UPDATE transcript_events SET speaker = ?2 WHERE session_id = ?1 AND speaker = ?3")
        .bind(1, kept.session_id)
        .bind(2, kept.idx)
        .bind(3, folded_idx)
        .run();
    c.prepare("DELETE FROM session_speakers WHERE session_id = ?1 AND idx = ?2")
        .bind(1, kept.session_id)
        .bind(2, folded_idx)
        .run();
    voices::put_speaker(c, kept);
    tx.commit();
  });
}

// Events not named in `labels` keep their old number, which may now mean another speaker, so the
// caller must list each event whose label changes. An empty optional clears the label.
void Store::replace_diarization(
    const std::string& session_id, const std::vector<voices::SpeakerRow>& speakers,
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& labels) {
  locked([&](Connection& c) {
    Transaction tx(c);
    // Replacing by idx alone would leave stale rows when the count shrinks: going from four
    // speakers to two would keep 3 and 4.
    c.prepare("DELETE FROM session_speakers WHERE session_id = ?1").bind(1, session_id).run();
    for (const auto& s : speakers) voices::put_speaker(c, s);
    for (const auto& [event_id, idx] : labels)
      c.prepare("UPDATE transcript_events SET speaker = ?3 WHERE session_id = ?1 AND id = ?2")
          .bind(1, session_id)
          .bind(2, event_id)
          .bind(3, idx)
          .run();
    tx.commit();
  });
}

void Store::renumber_speakers(const std::string& session_id) {
  locked([&](Connection& c) {
    Transaction tx(c);
    std::vector<std::int64_t> order;
    {
      // The LEFT JOIN keeps speakers with no matching event, and the IS NULL key puts them last,
      // as SQLite would otherwise sort NULL first. With speaker 1 starting at 9000, 2 at 4000 and
      // 3 silent, the order is 2, 1, 3.
      auto st = c.prepare(
          "SELECT s.idx FROM session_speakers s LEFT JOIN transcript_events t "
          "ON t.session_id = s.session_id AND t.speaker = s.idx "
          "AND t.state IN ('final', 'corrected') "
          "WHERE s.session_id = ?1 GROUP BY s.idx "
          "ORDER BY min(t.start_ms) IS NULL, min(t.start_ms), s.idx");
      st.bind(1, session_id);
      while (st.step()) order.push_back(st.int64(0));
    }
    // order[k] is the old index of the speaker that becomes k + 1, so a gap such as 1, 3 also
    // counts as out of order.
    bool in_order = true;
    for (std::size_t k = 0; k < order.size(); ++k)
      if (order[k] != static_cast<std::int64_t>(k + 1)) in_order = false;
    if (in_order) return;  // nothing written; the transaction rolls back empty

    // Through negative numbers, so that no step ever holds two speakers with one index.
    c.prepare("UPDATE session_speakers SET idx = -idx WHERE session_id = ?1")
        .bind(1, session_id)
        .run();
    // Labels are negated as well, or old and new numbers would mix: for order 2, 1, the events of
    // 2 would become 1 and then move to 2 together with those of 1.
    c.prepare(
         "UPDATE transcript_events SET speaker = -speaker "
         "WHERE session_id = ?1 AND speaker IS NOT NULL")
        .bind(1, session_id)
        .run();
    for (std::size_t k = 0; k < order.size(); ++k) {
      const auto to = static_cast<std::int64_t>(k + 1);
      c.prepare("UPDATE session_speakers SET idx = ?2 WHERE session_id = ?1 AND idx = ?3")
          .bind(1, session_id)
          .bind(2, to)
          .bind(3, -order[k])
          .run();
      c.prepare("UPDATE transcript_events SET speaker = ?2 WHERE session_id = ?1 AND speaker = ?3")
          .bind(1, session_id)
          .bind(2, to)
          .bind(3, -order[k])
          .run();
    }
    // Labels still negative had no speaker row to give them a new number, so they are cleared.
    c.prepare("UPDATE transcript_events SET speaker = NULL WHERE session_id = ?1 AND speaker < 0")
        .bind(1, session_id)
        .run();
    tx.commit();
  });
}

}  // namespace zc_store
