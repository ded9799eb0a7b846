/*
 * Checks opening a store, its SQLite schema, and how the store behaves after a crash, a refused
 * write or a second connection. Each test prepares a database file, acts through Store, then reads
 * the result back through Store calls or plain SQL, so the expected lists must change together
 * with the schema. The upgrade and open-failure tests work on files of their own in a TempDir,
 * while the others use the fixture's store_. Several tests fail an operation on purpose and then
 * check that nothing of it was stored.
 */
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "store_fixture.hpp"

namespace zc_store::testing {
namespace {

using Schema = StoreTest;

std::vector<std::string> names(Store& store, const char* sql) {
  return store.locked([&](Connection& c) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
}

TEST_F(Schema, NewFileInMissingFolderHasEveryObject) {
  TempDir dir;
  // Two folder levels are missing here, so the open has to create the parents as well as the file.
  const auto path = (dir.path() / "a" / "b" / "zc.db").string();
  auto store = Store::open(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  // The filter drops SQLite's own tables and the shadow tables that FTS5 creates beside
  // transcript_fts. It drops transcript_fts itself too, which is why that table has its own check
  // below.
  const auto tables = names(*store,
                            "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                            "'transcript_fts%' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "active_voice_model", "asr_failures", "audio_segments", "auto_voice_origins",
                        "capture_sessions", "context_document_text", "context_phases",
                        "context_projects", "context_report_basis", "gaps", "insight_events",
                        "markers", "media_marks", "reports", "session_groups", "session_speakers",
                        "sources", "speaker_overrides", "transcript_events", "usage_ledger",
                        "voice_clips", "voice_profiles", "voice_samples", "voice_turns"}));
  // sqlite_schema keeps the text of the CREATE statement, so this comparison also fails on a
  // change of line breaks or spacing in the schema source.
  EXPECT_EQ(names(*store, "SELECT sql FROM sqlite_schema WHERE name = 'transcript_fts'").at(0),
            "CREATE VIRTUAL TABLE transcript_fts USING fts5(\n  text, event_id UNINDEXED, "
            "session_id UNINDEXED, tokenize = 'trigram'\n)");
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have a NULL sql column, so this
  // leaves just the ones created by name.
  const auto indexes = names(*store,
                             "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT "
                             "NULL ORDER BY name");
  EXPECT_EQ(indexes,
            (std::vector<std::string>{"af_queue", "as_span", "ie_session", "te_session_time",
                                      "te_supersedes", "transcript_fts_event", "ul_at",
                                      "vc_profile", "vs_profile"}));
  // A temporary table belongs to one connection and is gone when it closes, so it has to be made
  // at each open and is listed apart from sqlite_schema.
  EXPECT_EQ(names(*store, "SELECT name FROM sqlite_temp_schema").at(0), "asr_recovery_ranges");
  // WAL mode is stored in the database file, but foreign_keys is a setting of the connection and
  // has to be switched on again at each open.
  EXPECT_EQ(names(*store, "PRAGMA journal_mode").at(0), "wal");
  EXPECT_EQ(names(*store, "PRAGMA foreign_keys").at(0), "1");
}

TEST_F(Schema, ReopeningKeepsDataAndChangesNothing) {
  const auto id = new_recording();
  const auto before = names(*store_, "SELECT sql FROM sqlite_schema ORDER BY name");
  // Drops the first store before opening the second, so that the new one starts from what is in
  // the file.
  store_.reset();
  store_ = Store::open(db_path());
  EXPECT_EQ(names(*store_, "SELECT sql FROM sqlite_schema ORDER BY name"), before);
  ASSERT_TRUE(store_->session(id));
}

// The layout of an earlier release: sources kept the captured application in capture_app_id, and
// several columns did not exist yet.
constexpr const char* kOlderLayout = R"sql(
CREATE TABLE sources (id TEXT PRIMARY KEY, kind TEXT NOT NULL, title TEXT NOT NULL,
  app_bundle_id TEXT, capture_app_id TEXT, canonical_url TEXT, video_key TEXT,
  created_at TEXT NOT NULL);
CREATE TABLE capture_sessions (id TEXT PRIMARY KEY, source_id TEXT NOT NULL REFERENCES sources(id),
  group_id TEXT, track_role TEXT, status TEXT NOT NULL, summary_mode TEXT NOT NULL DEFAULT 'after',
  share_state TEXT NOT NULL DEFAULT 'off', asr_engine TEXT, lang TEXT, started_at TEXT NOT NULL,
  ended_at TEXT, failure TEXT, audio_ms INTEGER NOT NULL DEFAULT 0);
CREATE TABLE transcript_events (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,
  start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, media_start_ms INTEGER,
  revision INTEGER NOT NULL, state TEXT NOT NULL, supersedes TEXT, text TEXT NOT NULL, lang TEXT,
  engine TEXT NOT NULL, pass TEXT NOT NULL DEFAULT 'live');
CREATE TABLE voice_profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE voice_samples (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, model TEXT NOT NULL,
  vector BLOB NOT NULL, session_id TEXT, created_at TEXT NOT NULL);
CREATE TABLE voice_clips (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, session_id TEXT,
  start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, local_file INTEGER NOT NULL DEFAULT 0);
CREATE TABLE auto_voice_origins (session_id TEXT NOT NULL, start_ms INTEGER NOT NULL,
  profile_id TEXT, UNIQUE (session_id, start_ms));
INSERT INTO sources VALUES ('src1', 'mac_app', 'Call', NULL, 'com.example.call', NULL, NULL, 't0');
INSERT INTO sources VALUES ('src2', 'mic', 'Mic', NULL, NULL, NULL, NULL, 't0');
INSERT INTO capture_sessions (id, source_id, status, started_at)
  VALUES ('rec1', 'src1', 'stopped', '2024-01-01T00:00:00.000Z');
INSERT INTO transcript_events VALUES ('e1', 'rec1', 0, 1000, NULL, 1, 'final', NULL, 'hello',
  'en', 'old', 'live');
INSERT INTO voice_profiles VALUES ('p1', 'Voice 1', 't', 't');
INSERT INTO voice_profiles VALUES ('p2', 'Voice 2', 't', 't');
INSERT INTO voice_profiles VALUES ('p3', 'Alice', 't', 't');
INSERT INTO auto_voice_origins VALUES ('rec1', 0, 'p1');
INSERT INTO auto_voice_origins VALUES ('rec1', 5, 'p3');
INSERT INTO voice_samples VALUES ('s1', 'p1', 'm', x'00', 'rec1', 't');
INSERT INTO voice_samples VALUES ('s2', 'p1', 'm', x'00', 'rec1', 't');
INSERT INTO voice_clips VALUES ('s1', 'p1', 'rec1', 0, 1000, 0);
)sql";

// Builds a file in kOlderLayout, opens it with Store, and checks both the moved values and the
// defaults of columns that layout lacks. The rows in the layout are chosen to separate the cases:
// three voices and two samples, of which one each must end up marked.
TEST(SchemaUpgrade, OlderLayoutIsUpgradedInPlaceAndKeepsItsData) {
  TempDir dir;
  const auto path = (dir.path() / "zc.db").string();
  {
    // Uses the plain SQLite API because Store::open would create the current schema. The block
    // closes this connection before the store opens the same file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kOlderLayout, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = Store::open(path);
  auto row = store->session("rec1");
  ASSERT_TRUE(row);
  // The value was inserted as capture_app_id and has to come back under the new column name.
  EXPECT_EQ(row->capture_source_id, "com.example.call");
  // The old capture_sessions has no columns for the audio format, name or archive root, so what
  // follows are the values an upgraded row gets in their place.
  EXPECT_EQ(row->sample_rate, 16000u);
  EXPECT_EQ(row->bits_per_sample, 16);
  EXPECT_EQ(row->name, std::nullopt);
  EXPECT_FALSE(row->name_auto);
  EXPECT_EQ(store->session_archive_root("rec1"), std::nullopt);
  EXPECT_EQ(store->live_summary("rec1"), zc_core::config::LiveSummary{});
  const auto t = store->transcript("rec1");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].speaker, std::nullopt);
  // p1 has both a numbered name, "Voice 1", and a row in auto_voice_origins. p2 has such a name
  // but no origin row, and p3 has an origin row but is called "Alice", so neither is marked.
  EXPECT_EQ(names(*store, "SELECT id FROM voice_profiles WHERE auto = 1"),
            std::vector<std::string>{"p1"});
  // s1 and s2 differ only in their id, and voice_clips has a row with id s1. The sample that
  // shares its id with a clip becomes pinned.
  EXPECT_EQ(names(*store, "SELECT id FROM voice_samples WHERE pinned = 1"),
            std::vector<std::string>{"s1"});

  // A second open runs no copy again: a value changed since stays.
  store->locked([](Connection& c) {
    c.exec("UPDATE sources SET capture_source_id = 'changed' WHERE id = 'src1'");
  });
  store.reset();
  store = Store::open(path);
  EXPECT_EQ(store->session("rec1")->capture_source_id, "changed");
}

TEST_F(Schema, RecoverOnStartStopsRecordingsLeftActive) {
  const auto capturing = new_recording();
  const auto processing = new_recording();
  const auto done = new_recording();
  const auto silent = new_recording();
  store_->set_status(capturing, "capturing", std::nullopt);
  store_->set_status(processing, "processing", std::string("capture_failed"));
  // Gives this recording an end time of its own, so the test can tell a kept time from one filled
  // in by the recovery.
  exec("UPDATE capture_sessions SET ended_at = '2024-01-01T00:00:00.000Z' WHERE status = "
       "'processing'");
  store_->set_status(done, "stopped", std::nullopt);
  store_->set_status(silent, "no_audio", std::nullopt);
  // Copies the whole row after its last status change; the comparison below then notices a change
  // to any field, not just to the status.
  const auto done_before = *store_->session(done);

  // Both lists are sorted because the test fixes which recordings are returned, not their order.
  auto ids = store_->recover_on_start();
  std::sort(ids.begin(), ids.end());
  auto expected = std::vector<std::string>{capturing, processing};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  // This row had no failure and no end time, so the recovery fills in both.
  const auto c = *store_->session(capturing);
  EXPECT_EQ(c.status, "stopped");
  EXPECT_EQ(c.failure, "app_restart");
  EXPECT_TRUE(c.ended_at);
  // Here both were already set: the recovery changes the status and leaves the earlier failure and
  // end time alone.
  const auto p = *store_->session(processing);
  EXPECT_EQ(p.status, "stopped");
  EXPECT_EQ(p.failure, "capture_failed");
  EXPECT_EQ(p.ended_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(*store_->session(done), done_before);
  EXPECT_EQ(store_->session(silent)->status, "no_audio");
  // The first call moved both recordings to a finished status, so a second one finds nothing to
  // do.
  EXPECT_TRUE(store_->recover_on_start().empty());
}

TEST_F(Schema, RecoveryGivesKeptFinalStatusesInOneTransaction) {
  struct Row {
    std::string name;
    std::string status;                   // before the recovery
    std::optional<std::string> failure;   // before the recovery
    // Without a value, the recording gets no entry in the map given to recover_on_start.
    std::optional<KeptStatus> kept;
    std::string recovered_status;
    std::optional<std::string> recovered_failure;
  };
  // The cases show where the final failure comes from: first the kept status, then the failure
  // already stored, then "app_restart". In the second case the kept status has no failure, so
  // "capture_failed: gone" stays. The last recording is finished, so its map entry has no effect.
  const std::vector<Row> rows = {
      {"kept failure", "capturing", std::nullopt, KeptStatus{"failed", "storage_error: full"},
       "failed", "storage_error: full"},
      {"kept stop without a failure keeps the stored one", "processing", "capture_failed: gone",
       KeptStatus{"stopped", std::nullopt}, "stopped", "capture_failed: gone"},
      {"nothing kept", "stopping", std::nullopt, std::nullopt, "stopped", "app_restart"},
      {"finished: a kept status is ignored", "stopped", std::nullopt,
       KeptStatus{"failed", "storage_error: old"}, "stopped", std::nullopt},
  };
  std::vector<std::string> ids;
  std::map<std::string, KeptStatus> kept;
  for (const auto& r : rows) {
    ids.push_back(new_recording(r.name));
    store_->set_status(ids.back(), r.status, r.failure);
    if (r.kept) kept.emplace(ids.back(), *r.kept);
  }
  // Recordings started within one clock tick have no order among them.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Relies on the order of the table above: the first three rows are the interrupted ones and the
  // finished row comes last. A new case has to keep to that or change this count.
  const auto interrupted = sorted({ids.begin(), ids.begin() + 3});
  EXPECT_EQ(sorted(store_->interrupted_sessions()), interrupted);

  // A store that takes no writes (as on a full disk) changes nothing, and says so.
  exec("PRAGMA query_only = 1");
  EXPECT_THROW(store_->recover_on_start(kept), SqliteError);
  exec("PRAGMA query_only = 0");
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(store_->session(ids[i])->status, rows[i].status);

  // The same map works for the retry, because the failed call left each recording in its earlier
  // status.
  EXPECT_EQ(sorted(store_->recover_on_start(kept)), interrupted);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto row = *store_->session(ids[i]);
    EXPECT_EQ(row.status, rows[i].recovered_status);
    EXPECT_EQ(row.failure, rows[i].recovered_failure);
    EXPECT_TRUE(row.ended_at);
  }
  EXPECT_TRUE(store_->interrupted_sessions().empty());
}

TEST_F(Schema, ForeignKeysRefuseOrphansAndParentsWithChildren) {
  // Returns the error text, or "no error" when the call goes through, so a missing refusal shows
  // up as a readable mismatch. Exceptions of other types pass through and fail the test.
  const auto fk = [](auto&& fn) {
    try {
      fn();
      return std::string("no error");
    } catch (const SqliteError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(fk([&] { new_recording_for("no-such-source"); }), "FOREIGN KEY constraint failed");
  EXPECT_EQ(fk([&] { store_->add_segment("no-such-recording", 0, 0, 10, "p", 1, "h"); }),
            "FOREIGN KEY constraint failed");
  const auto id = new_recording();
  // Plain SQL shows that the schema itself refuses this: a source with recordings is neither
  // deleted nor does it take them along.
  EXPECT_EQ(fk([&] { exec("DELETE FROM sources"); }), "FOREIGN KEY constraint failed");
  store_->add_segment(id, 0, 0, 10, "p", 1, "h");
  EXPECT_EQ(fk([&] {
              store_->locked([&](Connection& c) {
                c.prepare("DELETE FROM capture_sessions WHERE id = ?1").bind(1, id).run();
              });
            }),
            "FOREIGN KEY constraint failed");
  // The failed recording insert left no row behind (it runs in one transaction with its phase).
  EXPECT_EQ(count("SELECT count(*) FROM capture_sessions"), 1);
}

TEST_F(Schema, WriterAndReadOnlyReaderShareOneFile) {
  const auto id = new_recording();
  store_->insert_transcript(event(id, 0, 1000, "first words"), "live");
  // A second Store on the same path has a connection of its own, which is what lets the reader be
  // called below while the writer is inside locked().
  auto reader = Store::open_readonly(db_path());
  EXPECT_EQ(reader->transcript(id).size(), 1u);
  EXPECT_EQ(reader->search("first", std::nullopt, 10).size(), 1u);

  // A write transaction held open by the writer does not block the reader, which keeps seeing the
  // last committed state; the commit becomes visible to its next read.
  store_->locked([&](Connection& c) {
    Transaction tx(c);
    c.prepare("UPDATE sources SET title = 'Renamed'").run();
    EXPECT_EQ(reader->session(id)->title, "Meeting");
    tx.commit();
  });
  EXPECT_EQ(reader->session(id)->title, "Renamed");

  // Both at once from two threads.
  std::thread writer([&] {
    // Adds 200 events to the one stored above, which gives the 201 expected after the join.
    for (int i = 1; i <= 200; ++i)
      store_->insert_transcript(event(id, i * 1000, i * 1000 + 900, "more words"), "live");
  });
  std::size_t last = 0;
  for (int i = 0; i < 50; ++i) {
    const auto n = reader->transcript(id).size();
    // Inserts only add rows, so a later read can't return fewer. How far the writer has come at
    // each read is left open. This must not be an ASSERT: returning before join() would destroy a
    // running thread and end the process.
    EXPECT_GE(n, last);
    last = n;
  }
  writer.join();
  EXPECT_EQ(reader->transcript(id).size(), 201u);

  try {
    reader->add_marker(id, 0, std::nullopt);
    ADD_FAILURE() << "read-only store wrote";
  } catch (const SqliteError& e) {
    EXPECT_EQ(std::string(e.what()), "attempt to write a readonly database");
  }
}

TEST(SchemaOpen, FailuresCarryTheUnderlyingMessage) {
  TempDir dir;
  // A read-only open does not create a missing file.
  EXPECT_THROW(Store::open_readonly((dir.path() / "missing.db").string()), SqliteError);
  const auto file = dir.path() / "file";
  { std::ofstream(file) << "x"; }
  // A folder cannot be created below a plain file.
  EXPECT_THROW(Store::open((file / "zc.db").string()), zc_core::Error);
  // Not a database.
  { std::ofstream(dir.path() / "junk.db") << std::string(4096, 'j'); }
  // SQLite looks at the file's header on first access, not when the handle is opened, so the
  // message comes from the first statement run. An empty file would not do here, as SQLite takes
  // it for a new database.
  try {
    Store::open((dir.path() / "junk.db").string());
    ADD_FAILURE();
  } catch (const SqliteError& e) {
    EXPECT_EQ(std::string(e.what()), "file is not a database");
  }
}

TEST_F(Schema, FailedOperationLeavesTheStoreUsable) {
  const auto id = new_recording();
  auto e = event(id, 0, 1000, "hello there");
  store_->insert_transcript(e, "live");
  // Inserts the same event again, id included.
  EXPECT_THROW(store_->insert_transcript(e, "live"), SqliteError);
  // No transaction left open, nothing of the failed write stored, the lock is free.
  EXPECT_FALSE(store_->locked([](Connection& c) { return c.in_transaction(); }));
  // An FTS5 table has no unique keys, so an index row left by the failed insert would be counted
  // here as a second one.
  EXPECT_EQ(count("SELECT count(*) FROM transcript_fts"), 1);
  store_->insert_transcript(event(id, 1000, 2000, "again"), "live");
  EXPECT_EQ(store_->transcript(id).size(), 2u);
}

}  // namespace
}  // namespace zc_store::testing
