// Insight revisions and the one report of each recording.
#include "zc_core/ids.hpp"
#include "zc_core/json.hpp"
#include "zc_store/store.hpp"

namespace zc_store {

// Stores insights as append-only revisions and keeps a single report row per recording. New
// insights go in as extra rows, and reading takes the highest revision of each key, then drops
// retracted ones and those outside the recording's context phases. Reports are overwritten in
// place, and their staleness is worked out at read time from phase revisions. The methods ending
// in _locked take a connection and do no locking themselves, so their caller must already hold
// mutex_; the others take it.
zc_core::Insight insight_from_row(const Statement& row) {
  zc_core::Insight i;
  i.id = row.text("id");
  i.session_id = row.text("session_id");
  i.key = row.text("insight_key");
  i.revision = row.int64("revision");
  i.kind = row.text("kind");
  i.state = row.text("state");
  i.text = row.text("text");
  i.created_at = row.text("created_at");
  // A damaged evidence text must not hide the insight itself.
  try {
    i.evidence = zc_core::Evidence::deserialize(row.text("evidence"));
  } catch (const zc_core::json::ReadError&) {
    i.evidence.clear();
  }
  return i;
}

// A plain insert with no conflict clause: reusing an id fails on the primary key, and the table
// accepts only the states tentative, confirmed and retracted.
void Store::insert_insight_locked(Connection& conn, const zc_core::Insight& insight) {
  std::string evidence;
  zc_core::Evidence::serialize(insight.evidence, evidence);
  conn.prepare(
          "INSERT INTO insight_events (id, session_id, insight_key, revision, kind, state, text, "
          "evidence, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .bind(1, insight.id)
      .bind(2, insight.session_id)
      .bind(3, insight.key)
      .bind(4, insight.revision)
      .bind(5, insight.kind)
      .bind(6, insight.state)
      .bind(7, insight.text)
      .bind(8, evidence)
      .bind(9, insight.created_at)
      .run();
}

void Store::insert_insight(const zc_core::Insight& insight) {
  std::lock_guard lock(mutex_);
  insert_insight_locked(*conn_, insight);
}

std::vector<zc_core::Insight> Store::latest_insights(const std::string& session_id,
                                                     bool include_retracted) {
  std::vector<zc_core::Insight> rows;
  std::vector<zc_core::context::ContextPhase> phases;
  {
    std::lock_guard lock(mutex_);
    // The subquery runs per key, so a key with revisions 1, 2 and 3 yields only row 3. Two rows
    // sharing the highest revision would both be returned.
    auto st = conn_->prepare(
        "SELECT i.* FROM insight_events i WHERE i.session_id = ?1 AND i.revision = "
        "(SELECT max(j.revision) FROM insight_events j "
        "WHERE j.session_id = i.session_id AND j.insight_key = i.insight_key) "
        "ORDER BY i.created_at");
    st.bind(1, session_id);
    while (st.step()) rows.push_back(insight_from_row(st));
    // Read under the same lock as the insights, so no other holder of mutex_ can change the phases
    // between the two reads.
    phases = context::phases(*conn_, session_id);
  }
  std::vector<zc_core::Insight> out;
  for (auto& i : rows) {
    // Filtering after the revision pick matters: if revision 1 is confirmed and revision 2
    // retracted, the key disappears instead of falling back to revision 1.
    if (!include_retracted && i.state == "retracted") continue;
    // A recording without phases keeps all its insights; otherwise one matching phase is enough.
    if (!phases.empty()) {
      bool belongs = false;
      for (const auto& p : phases) belongs = belongs || context::within_phase(i, p);
      if (!belongs) continue;
    }
    out.push_back(std::move(i));
  }
  return out;
}

std::optional<Report> Store::report(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // A missing phase or basis counts as revision 0. Phases at 3 with a basis of 2 give stale, while
  // a recording with no phases gives 0 and is not stale.
  auto st = conn_->prepare(
      "SELECT r.session_id, r.body, r.sections, r.is_final, r.model, r.created_at, "
      "(COALESCE((SELECT max(p.revision) FROM context_phases p WHERE p.session_id = r.session_id), "
      "0) > COALESCE((SELECT b.revision FROM context_report_basis b "
      "WHERE b.session_id = r.session_id), 0)) AS context_stale "
      "FROM reports r WHERE r.session_id = ?1");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  Report r;
  // Columns are read by position from here on, so the order of the SELECT list must stay in step.
  r.session_id = st.text(0);
  r.body = st.text(1);
  try {
    r.sections = zc_core::json::parse(st.text(2), zc_core::json::RepeatedKeys::kLastWins);
  } catch (const zc_core::json::ReadError&) {
    // Unreadable sections become null, so the body is still returned.
    r.sections = nullptr;
  }
  r.is_final = st.int64(3) != 0;
  r.model = st.opt_text(4);
  r.created_at = st.text(5);
  r.context_stale = st.int64(6) != 0;
  return r;
}

// Replaces every column but the key, created_at included, so that time is the last write. The
// basis revision that report() compares against is not touched here.
void Store::upsert_report_locked(Connection& conn, const std::string& session_id,
                                 const std::string& body, const zc_core::json::Value& sections,
                                 bool is_final, const std::optional<std::string>& model) {
  const std::string sections_text = zc_core::json::dump_compact(sections);
  conn.prepare(
          "INSERT INTO reports (session_id, body, sections, is_final, model, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(session_id) DO UPDATE SET "
          "body = excluded.body, sections = excluded.sections, is_final = excluded.is_final, "
          "model = excluded.model, created_at = excluded.created_at")
      .bind(1, session_id)
      .bind(2, body)
      .bind(3, sections_text)
      .bind(4, is_final ? 1 : 0)
      .bind(5, model)
      .bind(6, zc_core::now_iso())
      .run();
}

}  // namespace zc_store
