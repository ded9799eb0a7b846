#include "schema.hpp"

#include "zc_store/connection.hpp"

namespace zc_store::schema {

namespace {

constexpr const char* kRecordingsBatch = R"sql(
CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('chromium_tab','mac_app','mic')),
  title TEXT NOT NULL,
  app_bundle_id TEXT,
  capture_source_id TEXT,
  canonical_url TEXT,
  video_key TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS session_groups (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS capture_sessions (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id),
  group_id TEXT REFERENCES session_groups(id),
  track_role TEXT,
  status TEXT NOT NULL,
  summary_mode TEXT NOT NULL DEFAULT 'after',
  share_state TEXT NOT NULL DEFAULT 'off',
  asr_engine TEXT,
  lang TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  failure TEXT,
  sample_rate INTEGER NOT NULL DEFAULT 16000,
  bits_per_sample INTEGER NOT NULL DEFAULT 16,
  audio_ms INTEGER NOT NULL DEFAULT 0,
  name TEXT,
  name_auto INTEGER NOT NULL DEFAULT 0,
  live_summary TEXT,
  archive_root TEXT
);
CREATE TABLE IF NOT EXISTS audio_segments (
  session_id TEXT NOT NULL REFERENCES capture_sessions(id),
  seq INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  path TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (session_id, seq)
);
CREATE TABLE IF NOT EXISTS gaps (
  session_id TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  cause TEXT NOT NULL,
  PRIMARY KEY (session_id, start_ms, cause)
);
CREATE TABLE IF NOT EXISTS media_marks (
  session_id TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  media_ms INTEGER,
  paused INTEGER NOT NULL,
  live INTEGER NOT NULL,
  rate REAL NOT NULL DEFAULT 1,
  video_key TEXT,
  PRIMARY KEY (session_id, at_ms)
);
CREATE TABLE IF NOT EXISTS markers (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  label TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS transcript_events (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  media_start_ms INTEGER,
  revision INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('partial','final','corrected','retracted')),
  supersedes TEXT,
  text TEXT NOT NULL,
  lang TEXT,
  engine TEXT NOT NULL,
  pass TEXT NOT NULL DEFAULT 'live',
  speaker INTEGER
);
CREATE INDEX IF NOT EXISTS te_session_time ON transcript_events(session_id, start_ms);
CREATE VIRTUAL TABLE IF NOT EXISTS transcript_fts USING fts5(
  text, event_id UNINDEXED, session_id UNINDEXED, tokenize = 'trigram'
);
CREATE TABLE IF NOT EXISTS insight_events (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  insight_key TEXT NOT NULL,
  revision INTEGER NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('tentative','confirmed','retracted')),
  text TEXT NOT NULL,
  evidence TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ie_session ON insight_events(session_id, insight_key, revision);
CREATE TABLE IF NOT EXISTS reports (
  session_id TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  sections TEXT NOT NULL,
  is_final INTEGER NOT NULL,
  model TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS asr_failures (
  session_id TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  pass TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 1,
  last_error TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (session_id, start_ms, pass)
);
CREATE TABLE IF NOT EXISTS usage_ledger (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  provider TEXT NOT NULL,
  unit TEXT NOT NULL,
  qty REAL NOT NULL,
  usd REAL NOT NULL,
  at TEXT NOT NULL
);
)sql";

constexpr const char* kContextBatch = R"sql(
CREATE TABLE IF NOT EXISTS context_projects (
  id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS context_phases (
  session_id TEXT NOT NULL REFERENCES capture_sessions(id),
  start_ms INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (session_id, start_ms)
);
CREATE TABLE IF NOT EXISTS context_report_basis (
  session_id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS context_document_text (
  hash TEXT PRIMARY KEY,
  pages TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

constexpr const char* kVoicesBatch = R"sql(
CREATE TABLE IF NOT EXISTS voice_profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  auto INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS voice_samples (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  model TEXT NOT NULL,
  vector BLOB NOT NULL,
  session_id TEXT,
  created_at TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS vs_profile ON voice_samples(profile_id);
CREATE TABLE IF NOT EXISTS active_voice_model (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  manifest TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS voice_clips (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  session_id TEXT,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  local_file INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS vc_profile ON voice_clips(profile_id);
CREATE TABLE IF NOT EXISTS speaker_overrides (
  session_id TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  profile_id TEXT,
  PRIMARY KEY (session_id, start_ms, end_ms)
);
CREATE TABLE IF NOT EXISTS auto_voice_origins (
  session_id TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  profile_id TEXT,
  UNIQUE (session_id, start_ms)
);
CREATE TABLE IF NOT EXISTS voice_turns (
  session_id TEXT NOT NULL,
  chunk_ms INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  model TEXT NOT NULL,
  vector BLOB NOT NULL,
  PRIMARY KEY (session_id, chunk_ms, start_ms)
);
CREATE TABLE IF NOT EXISTS session_speakers (
  session_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  model TEXT NOT NULL,
  sum BLOB NOT NULL,
  n INTEGER NOT NULL,
  speech_ms INTEGER NOT NULL,
  profile_id TEXT,
  score REAL,
  user_set INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (session_id, idx)
);
)sql";

// Lives only on the writer's connection; never stored in the file. A range is archived when the
// segments overlapping it (consecutive, never overlapping one another) cover its whole length.
constexpr const char* kRecoveryView = R"sql(
CREATE TEMP VIEW IF NOT EXISTS asr_recovery_ranges AS
SELECT f.session_id, f.start_ms, f.end_ms, f.pass, f.attempts, f.last_error, f.created_at,
       (s.status IN ('stopped','failed')) AS finished,
       (COALESCE((SELECT sum(min(a.end_ms, f.end_ms) - max(a.start_ms, f.start_ms))
                  FROM audio_segments a
                  WHERE a.session_id = f.session_id AND a.start_ms < f.end_ms
                    AND a.end_ms > f.start_ms), 0) >= f.end_ms - f.start_ms) AS archived
FROM asr_failures f JOIN capture_sessions s ON s.id = f.session_id;
)sql";

// Lookup indexes beyond the format's own (an older reader ignores them):
// - te_supersedes answers "which event supersedes this one", which every current-transcript read
//   asks once per event; without it that read scans the recording's events for each event.
// - transcript_fts_event finds the full-text row of an event id (the id column of the full-text
//   table is unindexed), so that superseding an event does not scan the whole index.
// - ul_at finds the usage of one day, which every running recording asks once a second for its
//   daily-cap check; without it that read scans the whole ledger. It carries the cost too, so
//   the day's sum is read from the index alone.
// - af_created reads the failure queue oldest first, as every retry pass does; without it each
//   pass sorts the whole queue, which after a long outage no longer fits in memory.
// - as_span finds the archive segments overlapping a failed range from the index alone, for the
//   "archived" test of every range a retry pass reads.
constexpr const char* kLookupIndexes = R"sql(
CREATE INDEX IF NOT EXISTS af_created ON asr_failures(created_at, start_ms);
CREATE INDEX IF NOT EXISTS as_span ON audio_segments(session_id, start_ms, end_ms);
CREATE INDEX IF NOT EXISTS te_supersedes ON transcript_events(supersedes)
  WHERE supersedes IS NOT NULL;
CREATE INDEX IF NOT EXISTS transcript_fts_event ON transcript_fts_content(c1);
CREATE INDEX IF NOT EXISTS ul_at ON usage_ledger(at, usd);
)sql";

bool has_column(Connection& conn, const char* table, const char* column) {
  auto st = conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  st.bind(1, table).bind(2, column);
  return st.step();
}

}  // namespace

void create(Connection& conn) {
  conn.exec(kRecordingsBatch);
  conn.exec(kContextBatch);
  conn.exec(kVoicesBatch);
}

void upgrade(Connection& conn) {
  Transaction tx(conn, Transaction::Mode::kImmediate);
  if (!has_column(conn, "sources", "capture_source_id")) {
    conn.exec("ALTER TABLE sources ADD COLUMN capture_source_id TEXT");
    if (has_column(conn, "sources", "capture_app_id"))
      conn.exec(
          "UPDATE sources SET capture_source_id = capture_app_id WHERE capture_app_id IS NOT NULL");
  }
  if (!has_column(conn, "capture_sessions", "sample_rate"))
    conn.exec("ALTER TABLE capture_sessions ADD COLUMN sample_rate INTEGER NOT NULL DEFAULT 16000");
  if (!has_column(conn, "capture_sessions", "bits_per_sample"))
    conn.exec("ALTER TABLE capture_sessions ADD COLUMN bits_per_sample INTEGER NOT NULL DEFAULT 16");
  if (!has_column(conn, "capture_sessions", "name")) {
    conn.exec("ALTER TABLE capture_sessions ADD COLUMN name TEXT");
    conn.exec("ALTER TABLE capture_sessions ADD COLUMN name_auto INTEGER NOT NULL DEFAULT 0");
  }
  if (!has_column(conn, "capture_sessions", "live_summary"))
    conn.exec("ALTER TABLE capture_sessions ADD COLUMN live_summary TEXT");
  if (!has_column(conn, "capture_sessions", "archive_root"))
    conn.exec("ALTER TABLE capture_sessions ADD COLUMN archive_root TEXT");
  if (!has_column(conn, "voice_profiles", "auto")) {
    conn.exec("ALTER TABLE voice_profiles ADD COLUMN auto INTEGER NOT NULL DEFAULT 0");
    conn.exec(
        "UPDATE voice_profiles SET auto = 1 WHERE name LIKE 'Voice %' "
        "AND id IN (SELECT profile_id FROM auto_voice_origins WHERE profile_id IS NOT NULL)");
  }
  if (!has_column(conn, "voice_samples", "pinned")) {
    conn.exec("ALTER TABLE voice_samples ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0");
    conn.exec("UPDATE voice_samples SET pinned = 1 WHERE id IN (SELECT id FROM voice_clips)");
  }
  if (!has_column(conn, "transcript_events", "speaker"))
    conn.exec("ALTER TABLE transcript_events ADD COLUMN speaker INTEGER");
  tx.commit();
}

void finish(Connection& conn) {
  conn.exec(kLookupIndexes);
  conn.exec(kRecoveryView);
}

}  // namespace zc_store::schema
