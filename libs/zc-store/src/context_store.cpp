// Context projects, the context phases of recordings and the insights that belong to a phase.
#include <algorithm>
#include <charconv>

#include "zc_core/ids.hpp"
#include "zc_core/json.hpp"
#include "zc_store/store.hpp"

namespace zc_store {

namespace {

constexpr const char* kContextChanged = "Recording context changed. Reload and try again.";

// A decimal int64: one optional sign, then digits only; none for anything else (empty, a lone
// sign, "+-5", overflow).
std::optional<std::int64_t> parse_revision(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Checked before parsing because from_chars stops quietly at the first other character, and
  // because removing the plus from "+-5" would leave a valid "-5".
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  if (s.starts_with('+')) s.remove_prefix(1);  // from_chars takes "-" but not "+"
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With only digits left, this catches overflow: 9223372036854775808 gives none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace context {

// Sorted by start, which commit_context_edit relies on when it takes the last element as the
// latest phase. The caller holds the store's lock, as for the other helpers that take a
// connection.
std::vector<zc_core::context::ContextPhase> phases(Connection& conn, const std::string& session_id) {
  auto st = conn.prepare("SELECT data FROM context_phases WHERE session_id = ?1 ORDER BY start_ms");
  st.bind(1, session_id);
  std::vector<zc_core::context::ContextPhase> out;
  while (st.step()) out.push_back(zc_core::context::ContextPhase::deserialize(st.text(0)));
  return out;
}

// phases() rebuilds a phase from the data column alone, while the start_ms and revision columns
// serve sorting and the maximum. Set the phase's revision before calling, so that the two copies
// agree. A row that clashes on a unique key is replaced.
void insert_phase(Connection& conn, const std::string& session_id,
                  const zc_core::context::ContextPhase& phase) {
  std::string data;
  phase.serialize(data);
  conn.prepare(
          "INSERT OR REPLACE INTO context_phases (session_id, start_ms, revision, data) "
          "VALUES (?1, ?2, ?3, ?4)")
      .bind(1, session_id)
      .bind(2, phase.start_ms)
      .bind(3, phase.revision)
      .bind(4, data)
      .run();
}

std::int64_t revision(Connection& conn, const std::string& session_id) {
  auto st = conn.prepare(
      "SELECT COALESCE(max(revision), 0) FROM context_phases WHERE session_id = ?1");
  st.bind(1, session_id);
  // The result needs no test: an aggregate without GROUP BY yields one row even for no phases, and
  // COALESCE turns its NULL into 0.
  st.step();
  return st.int64(0);
}

// Decides from the key alone whether an insight belongs to a phase. "context:3:x" and
// "alert:context:3:x" both belong to the phase with revision 3. A key with no second colon or no
// readable number after "context:" belongs to no phase.
bool within_phase(const zc_core::Insight& insight, const zc_core::context::ContextPhase& phase) {
  std::string_view k = insight.key;
  if (k.starts_with("alert:")) k.remove_prefix(6);
  if (k.starts_with("context:")) {
    k.remove_prefix(8);
    const auto colon = k.find(':');
    if (colon == std::string_view::npos) return false;
    const auto rev = parse_revision(k.substr(0, colon));
    return rev && *rev == phase.revision;
  }
  // Keys without a revision belong to the opening phase only, and only while its revision is 0 or
  // 1; once an edit at start 0 raises it to 2, they no longer match.
  return phase.start_ms == 0 && phase.revision < 2;
}

}  // namespace context

zc_core::context::ContextProject Store::context_project(const std::string& id) {
  // Only the text is copied under the lock; parsing happens after it is released, so a large
  // project does not hold up other callers.
  std::optional<std::string> data;
  {
    std::lock_guard lock(mutex_);
    auto st = conn_->prepare("SELECT data FROM context_projects WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) data = st.text(0);
  }
  if (!data) throw zc_core::Error("Context project not found");
  return zc_core::context::ContextProject::deserialize(*data);
}

std::vector<zc_core::context::ContextProject> Store::context_projects() {
  std::vector<zc_core::context::ContextProject> out;
  {
    std::lock_guard lock(mutex_);
    auto st = conn_->prepare("SELECT data FROM context_projects ORDER BY id");
    while (st.step()) out.push_back(zc_core::context::ContextProject::deserialize(st.text(0)));
  }
  // Raw byte order, no collation: "Zeta" lists before "alpha".
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Equal names fall back to the id, so the list order stays the same from call to call.
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return out;
}

// With an expected revision this is a compare-and-swap: the UPDATE finds the row only if it still
// has that revision. If a caller read revision 4 and passes a project carrying 5, the save works
// once, and a second caller that also read 4 gets the error. Without one it is a plain INSERT, so
// a clash on a unique key throws rather than overwriting.
void Store::save_context_project(const zc_core::context::ContextProject& project,
                                 std::optional<std::int64_t> expected_revision) {
  std::string data;
  project.serialize(data);
  std::lock_guard lock(mutex_);
  if (expected_revision) {
    conn_->prepare("UPDATE context_projects SET revision = ?3, data = ?4 WHERE id = ?1 AND revision = ?2")
        .bind(1, project.id)
        .bind(2, *expected_revision)
        .bind(3, project.revision)
        .bind(4, data)
        .run();
    // Read under the same lock, before any other statement on this connection can change the
    // count. Zero means that the project was edited or deleted meanwhile.
    if (conn_->changes() != 1) throw zc_core::Error("Context project changed. Reload and try again.");
    return;
  }
  conn_->prepare("INSERT INTO context_projects (id, revision, data) VALUES (?1, ?2, ?3)")
      .bind(1, project.id)
      .bind(2, project.revision)
      .bind(3, data)
      .run();
}

void Store::delete_context_project(const std::string& id) {
  std::lock_guard lock(mutex_);
  conn_->prepare("DELETE FROM context_projects WHERE id = ?1").bind(1, id).run();
}

// Stored phases win. A recording without them gets one initial phase built from its live_summary,
// or from a default summary when that column is NULL. That phase is only returned, not saved, so
// context_revision still reports 0 for the recording.
std::vector<zc_core::context::ContextPhase> Store::recording_context(
    const std::string& session_id) {
  std::optional<std::string> summary_text;
  {
    std::lock_guard lock(mutex_);
    auto stored = context::phases(*conn_, session_id);
    if (!stored.empty()) return stored;
    auto st = conn_->prepare("SELECT live_summary FROM capture_sessions WHERE id = ?1");
    st.bind(1, session_id);
    if (!st.step()) throw zc_core::Error("Recording not found");
    summary_text = st.opt_text(0);
  }
  zc_core::config::LiveSummary summary;
  if (summary_text) summary = zc_core::json::read<zc_core::config::LiveSummary>(*summary_text);
  return {zc_core::context::ContextPhase::initial(std::move(summary), std::nullopt)};
}

std::int64_t Store::context_revision(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  return context::revision(*conn_, session_id);
}

std::string Store::begin_context_session(const std::string& source_id,
                                         const std::string& summary_mode,
                                         std::uint32_t sample_rate, std::uint16_t bits_per_sample,
                                         const zc_core::config::LiveSummary& live_summary,
                                         const zc_core::context::ContextPhase& first_phase,
                                         const std::optional<std::string>& archive_root) {
  // The id, time and JSON are prepared before the lock is taken, which keeps the locked section to
  // the two inserts.
  std::string id = zc_core::new_id();
  const std::string now = zc_core::now_iso();
  const std::string summary = zc_core::json::to_compact(live_summary);
  std::lock_guard lock(mutex_);
  // The recording and its first phase are committed together, so a failure in between leaves
  // neither behind.
  Transaction tx(*conn_);
  conn_
      ->prepare(
          "INSERT INTO capture_sessions (id, source_id, status, summary_mode, started_at, "
          "sample_rate, bits_per_sample, live_summary, archive_root) "
          "VALUES (?1, ?2, 'starting', ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(1, id)
      .bind(2, source_id)
      .bind(3, summary_mode)
      .bind(4, now)
      .bind(5, static_cast<std::int64_t>(sample_rate))
      .bind(6, static_cast<std::int64_t>(bits_per_sample))
      .bind(7, summary)
      .bind(8, archive_root)
      .run();
  context::insert_phase(*conn_, id, first_phase);
  tx.commit();
  return id;
}

// Adds or replaces a phase if the caller's view is still current, and returns it with the revision
// assigned here; the one passed in is ignored. What expected_revision is compared with depends on
// the case: 0 when nothing is stored, the last phase with use_latest, otherwise the phase with the
// same start. Every refusal throws before the first write.
zc_core::context::ContextPhase Store::commit_context_edit(
    const std::string& session_id, zc_core::context::ContextPhase phase,
    const zc_core::context::ContextPhase& base, std::int64_t expected_revision, bool use_latest) {
  std::lock_guard lock(mutex_);
  Transaction tx(*conn_);
  {
    auto st = conn_->prepare("SELECT 1 FROM capture_sessions WHERE id = ?1");
    st.bind(1, session_id);
    if (!st.step()) throw zc_core::Error("Recording not found");
  }
  const auto stored = context::phases(*conn_, session_id);
  if (stored.empty()) {
    if (expected_revision != 0) throw zc_core::Error(kContextChanged);
  } else if (use_latest) {
    // The last phase by start time, which need not have the highest revision: with revision 3 at 0
    // and revision 2 at 60000, the caller must expect 2.
    if (stored.back().revision != expected_revision) throw zc_core::Error(kContextChanged);
  } else {
    // Without use_latest the edit targets an existing phase, so one with exactly this start must
    // be stored.
    const auto same_start = std::find_if(stored.begin(), stored.end(), [&](const auto& p) {
      return p.start_ms == phase.start_ms;
    });
    if (same_start == stored.end() || same_start->revision != expected_revision)
      throw zc_core::Error(kContextChanged);
  }
  // A first edit that starts later would leave the beginning of the recording without a phase, so
  // the base is stored too.
  if (stored.empty() && phase.start_ms > 0) context::insert_phase(*conn_, session_id, base);
  std::int64_t highest = 0;
  for (const auto& p : stored) highest = std::max(highest, p.revision);
  // One above the highest revision of all phases, not just of the edited one: revisions 1 and 3
  // give 4. An edited phase thus gets a number not in use, and insights keyed to its former
  // revision stop matching in within_phase.
  phase.revision = stored.empty() ? 1 : highest + 1;
  context::insert_phase(*conn_, session_id, phase);
  tx.commit();
  return phase;
}

std::vector<zc_core::Insight> Store::effective_insights(
    const std::string& session_id, const zc_core::context::ContextPhase& phase) {
  // Filters a list of its own, so moving the matching insights out of it is harmless; their order
  // is kept.
  auto all = latest_insights(session_id, false);
  std::vector<zc_core::Insight> out;
  for (auto& i : all)
    if (context::within_phase(i, phase)) out.push_back(std::move(i));
  return out;
}

}  // namespace zc_store
