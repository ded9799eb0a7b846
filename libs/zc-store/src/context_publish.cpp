// Publishing reports and insights only while the inputs they were computed from are current, and
// the cache of text extracted from reference documents.
#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

namespace zc_store {

// Stores the report only if it still fits the recording, and returns false with nothing written
// otherwise. The checks and the writes share one lock and one transaction, so the context cannot
// change between them. Each early return leaves the transaction uncommitted, and its destructor
// rolls it back.
bool Store::publish_context_report(const std::string& session_id, std::int64_t expected_revision,
                                   const std::vector<zc_core::TranscriptEvent>& transcript,
                                   const std::string& body, const zc_core::json::Value& sections,
                                   bool is_final, const std::optional<std::string>& model,
                                   const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  Transaction tx(*conn_);
  const std::int64_t revision = context::revision(*conn_, session_id);
  bool exists = false;
  {
    auto st = conn_->prepare("SELECT 1 FROM capture_sessions WHERE id = ?1");
    st.bind(1, session_id);
    exists = st.step();
  }
  std::optional<bool> stored_final;
  {
    auto st = conn_->prepare("SELECT is_final FROM reports WHERE session_id = ?1");
    st.bind(1, session_id);
    if (st.step()) stored_final = st.int64(0) != 0;
  }
  // A live report may not replace a stored final one, while a final report may replace either
  // kind. With no stored report the test counts it as not final.
  if (!exists || revision != expected_revision || (stored_final.value_or(false) && !is_final))
    return false;
  const auto current = transcript_locked(*conn_, session_id);
  if (current.size() != transcript.size()) return false;
  // Compares the ids in order, so an event added, removed or replaced by one with another id since
  // the report was computed makes it stale.
  for (std::size_t i = 0; i < current.size(); ++i)
    if (current[i].id != transcript[i].id) return false;
  upsert_report_locked(*conn_, session_id, body, sections, is_final, model);
  // Remembers which context revision the stored report rests on, one row per recording,
  // overwritten by each later report.
  conn_
      ->prepare(
          "INSERT INTO context_report_basis (session_id, revision) VALUES (?1, ?2) "
          "ON CONFLICT(session_id) DO UPDATE SET revision = excluded.revision")
      .bind(1, session_id)
      .bind(2, expected_revision)
      .run();
  // A suggested name fills an empty one or replaces an earlier automatic one; a name with
  // name_auto unset, as chosen by the user, stays.
  if (name && !name->empty())
    conn_
        ->prepare(
            "UPDATE capture_sessions SET name = ?2, name_auto = 1 "
            "WHERE id = ?1 AND (name IS NULL OR name_auto = 1)")
        .bind(1, session_id)
        .bind(2, *name)
        .run();
  tx.commit();
  return true;
}

// Inserts all the insights or none: a single stale source returns false before the first insert. A
// source is current while it is final or corrected, no other event of the recording supersedes it,
// and the phase at its start has the expected revision.
bool Store::publish_context_insights(const std::string& session_id,
                                     std::int64_t expected_revision,
                                     const std::vector<const zc_core::TranscriptEvent*>& sources,
                                     const std::vector<zc_core::Insight>& insights) {
  std::lock_guard lock(mutex_);
  Transaction tx(*conn_);
  const auto phases = context::phases(*conn_, session_id);
  // A handful of sources against a transcript of thousands of events: look each one up by its key
  // (the connection keeps the prepared statement) rather than reading the whole transcript.
  for (const auto* source : sources) {
    auto is_current = conn_->prepare(
        "SELECT 1 FROM transcript_events t "
        "WHERE t.id = ?1 AND t.session_id = ?2 AND t.state IN ('final','corrected') "
        "AND NOT EXISTS (SELECT 1 FROM transcript_events x "
        "WHERE x.supersedes = t.id AND x.session_id = t.session_id)");
    is_current.bind(1, source->id).bind(2, session_id);
    if (!is_current.step()) return false;
    // The revision is that of the phase covering each source, not the recording's highest, so
    // insights on an early phase can still be published after a later phase was added. Where no
    // phase is found it counts as 0, the value expected for a recording without stored phases.
    const auto* phase = zc_core::context::phase_at(phases, source->start_ms);
    if ((phase ? phase->revision : 0) != expected_revision) return false;
  }
  for (const auto& insight : insights) insert_insight_locked(*conn_, insight);
  tx.commit();
  return true;
}

// None means that this hash was never saved; a document whose text came out empty gives an empty
// string, so it need not be extracted again.
std::optional<std::string> Store::context_document_text(const std::string& hash) {
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare("SELECT pages FROM context_document_text WHERE hash = ?1");
  st.bind(1, hash);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void Store::save_context_document_text(const std::string& hash, const std::string& pages) {
  std::lock_guard lock(mutex_);
  // The first text saved for a hash stays, so two callers that extract the same document at once
  // do not conflict.
  conn_
      ->prepare(
          "INSERT OR IGNORE INTO context_document_text (hash, pages, created_at) "
          "VALUES (?1, ?2, ?3)")
      .bind(1, hash)
      .bind(2, pages)
      .bind(3, zc_core::now_iso())
      .run();
}

}  // namespace zc_store
