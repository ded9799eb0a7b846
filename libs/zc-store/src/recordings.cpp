// Capture sources and recordings.
#include <limits>

#include "transcript_index.hpp"
#include "unicode_text.hpp"
#include "zc_core/ids.hpp"
#include "zc_core/json.hpp"
#include "zc_store/store.hpp"

namespace zc_store {

namespace {

// Creates sources, updates and lists recordings, and deletes a recording with everything that
// hangs on it. A recording row points at a source row, and reads join the two through one shared
// SELECT whose rows become SessionRow values. Title, address and video key live on the source, so
// setters for them go through the recording's source_id, while status, name and summary mode sit
// on the recording itself. Each Store method takes mutex_ for its database work, and the setters
// silently change nothing when the id is unknown.
constexpr const char* kSessionSelect =
    "SELECT s.id, s.source_id, s.group_id, s.track_role, s.status, s.summary_mode, s.lang, "
    "s.started_at, s.ended_at, s.failure, s.audio_ms, s.sample_rate, s.bits_per_sample, s.name, "
    "s.name_auto, src.kind, src.title, src.app_bundle_id, src.capture_source_id, "
    "src.canonical_url, src.video_key "
    "FROM capture_sessions s JOIN sources src ON src.id = s.source_id ";

// Narrows a stored 64-bit integer, throwing instead of wrapping: 70000 read as a 16-bit value is
// rejected because the maximum is 65535. T's own maximum must fit in int64_t, or the comparison
// breaks.
template <class T>
T checked(std::int64_t v, const char* column) {
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    throw zc_core::Error(std::string("stored ") + column + " is out of range");
  return static_cast<T>(v);
}

}  // namespace

// Looks columns up by name, so the statement must supply all those in kSessionSelect. An
// out-of-range sample rate or bit depth throws, and since sessions() does not catch it, one such
// row fails the whole listing.
SessionRow session_from_row(const Statement& row) {
  SessionRow r;
  r.id = row.text("id");
  r.source_id = row.text("source_id");
  r.kind = row.text("kind");
  r.title = row.text("title");
  r.app_bundle_id = row.opt_text("app_bundle_id");
  r.capture_source_id = row.opt_text("capture_source_id");
  r.url = row.opt_text("canonical_url");
  r.video_key = row.opt_text("video_key");
  r.group_id = row.opt_text("group_id");
  r.track_role = row.opt_text("track_role");
  r.status = row.text("status");
  r.summary_mode = row.text("summary_mode");
  r.lang = row.opt_text("lang");
  r.started_at = row.text("started_at");
  r.ended_at = row.opt_text("ended_at");
  r.failure = row.opt_text("failure");
  r.audio_ms = row.int64("audio_ms");
  r.sample_rate = checked<std::uint32_t>(row.int64("sample_rate"), "sample_rate");
  r.bits_per_sample = checked<std::uint16_t>(row.int64("bits_per_sample"), "bits_per_sample");
  r.name = row.opt_text("name");
  r.name_auto = row.int64("name_auto") != 0;
  return r;
}

// The source has to exist before a recording can reference it, so the generated id is returned for
// that later insert. The table limits kind to chromium_tab, mac_app or mic.
std::string Store::create_source(const NewSource& source) {
  std::string id = zc_core::new_id();
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare(
      "INSERT INTO sources (id, kind, title, app_bundle_id, capture_source_id, canonical_url, "
      "video_key, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  st.bind(1, id)
      .bind(2, source.kind)
      .bind(3, source.title)
      .bind(4, source.app_bundle_id)
      .bind(5, source.capture_source_id)
      .bind(6, source.canonical_url)
      .bind(7, source.video_key)
      .bind(8, zc_core::now_iso())
      .run();
  return id;
}

void Store::set_status(const std::string& session_id, const std::string& status,
                       const std::optional<std::string>& failure) {
  std::optional<std::string> ended;
  // Only the two final states supply an end time; for any other status it stays empty and the
  // update leaves ended_at as it was.
  if (status == "failed" || status == "stopped") ended = zc_core::now_iso();
  std::lock_guard lock(mutex_);
  // COALESCE makes the first end time stick: stopped at 10:00 and then failed at 10:05 keeps
  // 10:00. A failure text already stored likewise survives a call that passes none, but a new one
  // replaces it.
  auto st = conn_->prepare(
      "UPDATE capture_sessions SET status = ?2, failure = COALESCE(?3, failure), "
      "ended_at = COALESCE(ended_at, ?4) WHERE id = ?1");
  st.bind(1, session_id).bind(2, status).bind(3, failure).bind(4, ended).run();
}

void Store::set_summary_mode(const std::string& session_id, const std::string& mode) {
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare("UPDATE capture_sessions SET summary_mode = ?2 WHERE id = ?1");
  st.bind(1, session_id).bind(2, mode).run();
}

// A missing or blank name is stored as NULL, so "  Talk  " becomes "Talk" and "   " clears the
// name. Clearing also resets name_auto to 0.
void Store::set_name(const std::string& session_id, const std::optional<std::string>& name) {
  std::optional<std::string_view> trimmed;
  if (name) {
    const auto t = text::trim(*name);
    if (!t.empty()) trimmed = t;
  }
  std::lock_guard lock(mutex_);
  auto st =
      conn_->prepare("UPDATE capture_sessions SET name = ?2, name_auto = 0 WHERE id = ?1");
  st.bind(1, session_id);
  if (trimmed)
    st.bind(2, *trimmed);
  else
    st.bind(2, std::nullopt);
  st.run();
}

// The title belongs to the source, so every recording that shares the source shows the new one.
void Store::set_title(const std::string& session_id, const std::string& title) {
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare(
      "UPDATE sources SET title = ?2 "
      "WHERE id = (SELECT source_id FROM capture_sessions WHERE id = ?1)");
  st.bind(1, session_id).bind(2, title).run();
}

void Store::set_video(const std::string& session_id,
                      const std::optional<std::string>& canonical_url,
                      const std::optional<std::string>& video_key) {
  std::lock_guard lock(mutex_);
  // An absent argument keeps the stored value, so this can fill in or replace either field but
  // cannot clear one.
  auto st = conn_->prepare(
      "UPDATE sources SET canonical_url = COALESCE(?2, canonical_url), "
      "video_key = COALESCE(?3, video_key) "
      "WHERE id = (SELECT source_id FROM capture_sessions WHERE id = ?1)");
  st.bind(1, session_id).bind(2, canonical_url).bind(3, video_key).run();
}

std::optional<SessionRow> Store::session(const std::string& session_id) {
  static const std::string sql = std::string(kSessionSelect) + "WHERE s.id = ?1";
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare(sql);
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  return session_from_row(st);
}

// Newest first by started_at. SQLite treats a negative LIMIT as no limit.
std::vector<SessionRow> Store::sessions(bool active_only, std::int64_t limit) {
  static const std::string all_sql =
      std::string(kSessionSelect) + "ORDER BY s.started_at DESC LIMIT ?1";
  // A new status that counts as active must be added to this list, or active_only will leave its
  // recordings out.
  static const std::string active_sql =
      std::string(kSessionSelect) +
      "WHERE s.status IN ('starting','waiting','capturing','paused','reconnecting','stopping') "
      "ORDER BY s.started_at DESC LIMIT ?1";
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare(active_only ? active_sql : all_sql);
  st.bind(1, limit);
  std::vector<SessionRow> rows;
  while (st.step()) rows.push_back(session_from_row(st));
  return rows;
}

zc_core::config::LiveSummary Store::live_summary(const std::string& session_id) {
  std::optional<std::string> stored;
  {
    std::lock_guard lock(mutex_);
    auto st = conn_->prepare("SELECT live_summary FROM capture_sessions WHERE id = ?1");
    st.bind(1, session_id);
    if (st.step()) stored = st.opt_text(0);
  }
  // An unknown recording and a NULL column both end up here and give the default settings. Parsing
  // happens after the lock is released, and a parse failure reaches the caller.
  if (!stored) return {};
  return zc_core::json::read<zc_core::config::LiveSummary>(*stored);
}

std::optional<std::string> Store::session_archive_root(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto st = conn_->prepare("SELECT archive_root FROM capture_sessions WHERE id = ?1");
  st.bind(1, session_id);
  // Unlike live_summary(), an unknown recording throws here, so an empty result means the
  // recording exists but has no archive root stored.
  if (!st.step()) throw zc_core::Error("Recording not found");
  return st.opt_text(0);
}

void Store::delete_session(const std::string& session_id) {
  // Children before parents: the segment and phase tables reference the recording, the recording
  // references its source.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM audio_segments WHERE session_id = ?1",
      "DELETE FROM gaps WHERE session_id = ?1",
      "DELETE FROM media_marks WHERE session_id = ?1",
      "DELETE FROM markers WHERE session_id = ?1",
      "DELETE FROM transcript_events WHERE session_id = ?1",
      "DELETE FROM insight_events WHERE session_id = ?1",
      "DELETE FROM reports WHERE session_id = ?1",
      "DELETE FROM asr_failures WHERE session_id = ?1",
      "DELETE FROM session_speakers WHERE session_id = ?1",
      "UPDATE usage_ledger SET session_id = NULL WHERE session_id = ?1",
      "UPDATE voice_samples SET session_id = NULL WHERE session_id = ?1",
      "DELETE FROM voice_turns WHERE session_id = ?1",
      "DELETE FROM auto_voice_origins WHERE session_id = ?1",
      "DELETE FROM speaker_overrides WHERE session_id = ?1",
      "DELETE FROM voice_clips WHERE session_id = ?1",
      "DELETE FROM context_phases WHERE session_id = ?1",
      "DELETE FROM context_report_basis WHERE session_id = ?1",
  };
  std::lock_guard lock(mutex_);
  // Declared after the lock, so the transaction ends before mutex_ is released. Nothing is
  // committed until the last line, which keeps the many deletes together.
  Transaction tx(*conn_);
  // The full-text rows are found through their events, so they go first.
  index::remove_session(*conn_, session_id);
  // Ledger entries and voice samples are only detached by setting session_id to NULL, so usage
  // totals and voice profiles keep their data after the recording is gone.
  for (const char* sql : kDeletes) conn_->prepare(sql).bind(1, session_id).run();
  std::optional<std::string> source_id;
  {
    // The source id must be read before the recording row is deleted, as that row is the only link
    // to it. The inner block ends the reading statement before the delete runs.
    auto st = conn_->prepare("SELECT source_id FROM capture_sessions WHERE id = ?1");
    st.bind(1, session_id);
    if (st.step()) source_id = st.text(0);
  }
  conn_->prepare("DELETE FROM capture_sessions WHERE id = ?1").bind(1, session_id).run();
  // Removes the source only once no recording uses it: with two recordings on one source, deleting
  // the first keeps it and deleting the second drops it. For an unknown recording, source_id is
  // empty and this step is skipped.
  if (source_id)
    conn_
        ->prepare(
            "DELETE FROM sources WHERE id = ?1 AND NOT EXISTS "
            "(SELECT 1 FROM capture_sessions WHERE source_id = ?1)")
        .bind(1, *source_id)
        .run();
  tx.commit();
}

}  // namespace zc_store
