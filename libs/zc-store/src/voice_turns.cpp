// The per-turn embeddings of a recording, saved chunk range by chunk range while it runs.
#include <string>

#include "voice_columns.hpp"
#include "zc_store/store.hpp"

namespace zc_store {

// Turns come back by start and then end time, whichever save wrote them; a recording with no rows
// gives an empty list. Result columns count from 0, while bound parameters count from 1.
std::vector<voices::VoiceTurn> Store::voice_turns(const std::string& session_id) {
  return locked([&](Connection& c) {
    std::vector<voices::VoiceTurn> out;
    auto st = c.prepare(
        "SELECT start_ms, end_ms, model, vector FROM voice_turns WHERE session_id = ?1 "
        "ORDER BY start_ms, end_ms");
    st.bind(1, session_id);
    while (st.step())
      out.push_back(
          voices::VoiceTurn{st.int64(0), st.int64(1), st.text(2), voices::column_vector(st, 3)});
    return out;
  });
}

void Store::save_voice_turns(const std::string& session_id, std::int64_t start_ms,
                             std::int64_t end_ms, const std::vector<voices::VoiceTurn>& turns) {
  locked([&](Connection& c) {
    Transaction tx(c);
    // Clears every stored turn that overlaps the range, so saving a chunk again replaces its
    // turns. Merely touching is no overlap: saving 1000..2000 removes a turn at 900..1100 but
    // keeps one at 0..1000.
    c.prepare("DELETE FROM voice_turns WHERE session_id = ?1 AND start_ms < ?3 AND end_ms > ?2")
        .bind(1, session_id)
        .bind(2, start_ms)
        .bind(3, end_ms)
        .run();
    for (const auto& t : turns) {
      // chunk_ms records the start of the saved range, not of the turn. These inserts commit
      // together with the delete above.
      auto st = c.prepare(
          "INSERT INTO voice_turns (session_id, chunk_ms, start_ms, end_ms, model, vector) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      st.bind(1, session_id)
          .bind(2, start_ms)
          .bind(3, t.start_ms)
          .bind(4, t.end_ms)
          .bind(5, t.model);
      voices::bind_vector(st, 6, t.vector);
      st.run();
    }
    tx.commit();
  });
}

void Store::clear_voice_turns(const std::string& session_id) {
  locked([&](Connection& c) {
    c.prepare("DELETE FROM voice_turns WHERE session_id = ?1").bind(1, session_id).run();
  });
}

}  // namespace zc_store
