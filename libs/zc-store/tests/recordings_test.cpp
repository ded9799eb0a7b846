/*
 * Tests the life of a recording row: creation from a source, status and name changes, listing, its
 * JSON form and deletion. The setters change only what they are given, so most cases write a
 * value, make a second call that omits it, and read the row back through session. Deletion is
 * checked across the tables that refer to a recording, both when it succeeds and when a statement
 * fails on the way. Some rows are changed with direct SQL to reach states the tests need, such as
 * fixed start times or damaged values.
 */
#include "store_fixture.hpp"
#include "zc_core/json.hpp"

namespace zc_store::testing {
namespace {

using Recordings = StoreTest;

// "capturing" and "no_audio" leave the end open, while "failed" sets it. The later "stopped" keeps
// that first end but replaces the failure, and a status without a failure keeps the stored one.
TEST_F(Recordings, StatusStampsTheEndOnceAndKeepsFailureUnlessGiven) {
  const auto id = new_recording();
  store_->set_status(id, "capturing", std::nullopt);
  EXPECT_EQ(store_->session(id)->ended_at, std::nullopt);
  store_->set_status(id, "no_audio", std::nullopt);
  EXPECT_EQ(store_->session(id)->ended_at, std::nullopt);
  store_->set_status(id, "failed", std::string("capture_failed"));
  const auto first_end = store_->session(id)->ended_at;
  ASSERT_TRUE(first_end);
  store_->set_status(id, "stopped", std::string("archive_error"));
  auto row = *store_->session(id);
  EXPECT_EQ(row.ended_at, first_end);
  EXPECT_EQ(row.failure, "archive_error");
  store_->set_status(id, "capturing", std::nullopt);
  EXPECT_EQ(store_->session(id)->failure, "archive_error");
  store_->set_status("unknown", "stopped", std::nullopt);  // ignored
}

TEST_F(Recordings, NamesAreTrimmedAndBecomeTheUsers) {
  const auto id = new_recording();
  // Starts from an automatic name, so that the test sees set_name clear the flag.
  exec("UPDATE capture_sessions SET name = 'auto', name_auto = 1");
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  };
  // Trimming covers Unicode spaces too, here U+3000 and U+00A0. A name of nothing but spaces is
  // stored as null, like no name, and inner spaces stay.
  for (const auto& c : std::vector<Case>{{"  Weekly sync\u3000\n", "Weekly sync"},
                                         {" \t\u00a0", std::nullopt},
                                         {std::nullopt, std::nullopt},
                                         {"Ünïcode", "Ünïcode"}}) {
    store_->set_name(id, c.given);
    const auto row = *store_->session(id);
    EXPECT_EQ(row.name, c.stored);
    EXPECT_FALSE(row.name_auto);
  }
}

TEST_F(Recordings, TitleVideoAndSummaryModeChangeTheirColumns) {
  const auto src = store_->create_source(NewSource{"chromium_tab", "Tab", std::nullopt,
                                                   std::string("[\"chrome\",7]"),
                                                   std::string("https://a.example/v"),
                                                   std::nullopt});
  const auto id = new_recording_for(src);
  store_->set_title(id, "Lecture");
  // nullopt leaves a column as it is: this call keeps the url given with the source, and the later
  // one keeps the video key.
  store_->set_video(id, std::nullopt, std::string("youtube:abc"));
  store_->set_summary_mode(id, "live");
  auto row = *store_->session(id);
  EXPECT_EQ(row.title, "Lecture");
  EXPECT_EQ(row.url, "https://a.example/v");
  EXPECT_EQ(row.video_key, "youtube:abc");
  EXPECT_EQ(row.summary_mode, "live");
  EXPECT_EQ(row.kind, "chromium_tab");
  EXPECT_EQ(row.capture_source_id, "[\"chrome\",7]");
  store_->set_video(id, std::string("https://b.example/"), std::nullopt);
  row = *store_->session(id);
  EXPECT_EQ(row.url, "https://b.example/");
  EXPECT_EQ(row.video_key, "youtube:abc");
}

TEST_F(Recordings, UnknownKindFailsOnTheCheck) {
  // The database refuses the unknown kind, so the error is a SqliteError.
  EXPECT_THROW(store_->create_source(NewSource{"radio", "x", {}, {}, {}, {}}), SqliteError);
}

TEST_F(Recordings, ListsNewestFirstWithLimitAndActiveFilter) {
  std::vector<std::string> ids;
  const char* statuses[] = {"capturing", "processing", "stopped", "paused", "waiting"};
  for (int i = 0; i < 5; ++i) {
    ids.push_back(new_recording());
    store_->set_status(ids.back(), statuses[i], std::nullopt);
    store_->locked([&](Connection& c) {
      // Recordings made in quick succession could share a start time, so each gets its own day, in
      // the order of ids.
      c.prepare("UPDATE capture_sessions SET started_at = ?2 WHERE id = ?1")
          .bind(1, ids.back())
          .bind(2, "2024-01-0" + std::to_string(i + 1) + "T00:00:00.000Z")
          .run();
    });
  }
  const auto two = store_->sessions(false, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, ids[4]);
  EXPECT_EQ(two[1].id, ids[3]);
  std::vector<std::string> active;
  for (const auto& r : store_->sessions(true, 200)) active.push_back(r.id);
  // Capturing, paused and waiting count as active; processing and stopped do not.
  EXPECT_EQ(active, (std::vector<std::string>{ids[4], ids[3], ids[0]}));
}

// The three reads differ for an unknown recording: session gives nullopt, live_summary the default
// preset, and session_archive_root throws.
TEST_F(Recordings, ReadsOfUnknownRecordings) {
  EXPECT_EQ(store_->session("nope"), std::nullopt);
  EXPECT_EQ(store_->live_summary("nope"), zc_core::config::LiveSummary{});
  EXPECT_THROW(store_->session_archive_root("nope"), zc_core::Error);
}

TEST_F(Recordings, PresetAndArchiveRootAreStoredWithTheRecording) {
  zc_core::config::LiveSummary preset;
  preset.sections = {"Decisions"};
  preset.instructions = "Be brief";
  const auto src = new_source();
  // The preset is passed twice: once to be stored with the recording and once inside its first
  // phase.
  const auto id = store_->begin_context_session(
      src, "live", 48000, 24, preset, zc_core::context::ContextPhase::initial(preset, std::nullopt),
      std::string("/data/rec"));
  EXPECT_EQ(store_->live_summary(id), preset);
  EXPECT_EQ(store_->session_archive_root(id), "/data/rec");
  const auto row = *store_->session(id);
  EXPECT_EQ(row.status, "starting");
  EXPECT_EQ(row.sample_rate, 48000u);
  EXPECT_EQ(row.bits_per_sample, 24);
  // A damaged preset throws. It is not replaced by the default that an unknown recording gets.
  exec("UPDATE capture_sessions SET live_summary = '{not json'");
  EXPECT_THROW(store_->live_summary(id), zc_core::json::ReadError);
  // 4294967296 is 2^32, one more than an unsigned 32-bit value can hold. Reading the row must
  // throw, since cutting it to 32 bits would give 0.
  exec("UPDATE capture_sessions SET sample_rate = 4294967296");
  EXPECT_THROW(store_->session(id), zc_core::Error);
}

TEST_F(Recordings, JsonFormListsAll21KeysWithNulls) {
  const auto id = new_recording("Mic");
  const auto row = *store_->session(id);
  const auto json = zc_core::json::parse(zc_core::json::to_compact(row));
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Compares a list, so the order of the keys is fixed as well as their names. Optional values
  // without content appear as null and are not left out.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "source_id", "kind", "title", "app_bundle_id", "capture_source_id",
                      "url", "video_key", "group_id", "track_role", "status", "summary_mode",
                      "lang", "started_at", "ended_at", "failure", "audio_ms", "sample_rate",
                      "bits_per_sample", "name", "name_auto"}));
  EXPECT_TRUE(json["url"].is_null());
  EXPECT_TRUE(json["name"].is_null());
  EXPECT_EQ(json["name_auto"], false);
  EXPECT_EQ(json["sample_rate"], 16000);
}

TEST_F(Recordings, DeleteRemovesEveryRowOfTheRecordingAndDetachesShared) {
  const auto id = new_recording();
  // The second recording shows that the delete stays within one recording: its source and its
  // searchable text must survive.
  const auto other = new_recording();
  store_->add_segment(id, 0, 0, 1000, "/a/0.flac", 10, "h");
  store_->add_gap(id, 5, 6, "ws_gap");
  store_->add_media_mark(id, MediaMark{0, 0, false, false, 1.0, std::nullopt});
  store_->add_marker(id, 10, std::string("m"));
  store_->insert_transcript(event(id, 0, 1000, "deleted words here"), "live");
  store_->insert_transcript(event(other, 0, 1000, "kept words here"), "live");
  store_->insert_insight(zc_core::Insight{zc_core::new_id(), id, "k", 1, "key_point", "tentative",
                                          "t", {}, "2024"});
  store_->locked([&](Connection& c) {
    Store::upsert_report_locked(c, id, "body", zc_core::json::Value::object(), false, std::nullopt);
  });
  store_->add_asr_failure(id, 0, 10, "live", "e");
  store_->add_usage(id, "p", "minutes", 1, 2);
  store_->locked([&](Connection& c) {
    // ?1 is the recording id in each statement, whatever column it falls in. The inserts name no
    // columns, so a column added to one of these tables needs a value here too.
    for (const char* sql :
         {"INSERT INTO session_speakers VALUES (?1, 0, 'm', x'00', 1, 1, NULL, NULL, 0)",
          "INSERT INTO voice_samples VALUES ('s1', 'p1', 'm', x'00', ?1, 't', 0)",
          "INSERT INTO voice_turns VALUES (?1, 0, 0, 1, 'm', x'00')",
          "INSERT INTO auto_voice_origins VALUES (?1, 0, 'p1')",
          "INSERT INTO speaker_overrides VALUES (?1, 0, 1, NULL)",
          "INSERT INTO voice_clips VALUES ('c1', 'p1', ?1, 0, 1, 0)",
          "INSERT INTO context_report_basis VALUES (?1, 1)"})
      c.prepare(sql).bind(1, id).run();
  });

  store_->delete_session(id);

  EXPECT_EQ(store_->session(id), std::nullopt);
  // The last two tables, usage_ledger and voice_samples, pass because their rows lose the
  // recording id, not because they are deleted; the counts after the loop check that the rows
  // remain. A new table with a session_id column belongs in this list and in the inserts above.
  for (const char* table :
       {"audio_segments", "gaps", "media_marks", "markers", "transcript_events", "insight_events",
        "reports", "asr_failures", "session_speakers", "voice_turns", "auto_voice_origins",
        "speaker_overrides", "voice_clips", "context_phases", "context_report_basis",
        "transcript_fts", "usage_ledger", "voice_samples"}) {
    const std::string sql = std::string("SELECT count(*) FROM ") + table + " WHERE session_id = ?1";
    EXPECT_EQ(count(sql.c_str(), id), 0) << table;
  }
  EXPECT_EQ(count("SELECT count(*) FROM usage_ledger WHERE session_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples WHERE session_id IS NULL"), 1);
  // One source is left, the one the other recording still uses.
  EXPECT_EQ(count("SELECT count(*) FROM sources"), 1);
  EXPECT_EQ(store_->search("kept", std::nullopt, 10).size(), 1u);
  store_->delete_session("unknown");
}

// A source goes only with its last recording: deleting a keeps it because b refers to it, and
// deleting b removes it.
TEST_F(Recordings, DeleteKeepsASourceStillInUse) {
  const auto src = new_source();
  const auto a = new_recording_for(src);
  const auto b = new_recording_for(src);
  store_->delete_session(a);
  EXPECT_EQ(store_->session(b)->source_id, src);
  store_->delete_session(b);
  EXPECT_EQ(count("SELECT count(*) FROM sources"), 0);
}

TEST_F(Recordings, FailedDeleteLeavesTheRecordingInPlace) {
  const auto id = new_recording();
  store_->insert_transcript(event(id, 0, 1000, "still here"), "live");
  store_->add_marker(id, 1, std::nullopt);
  // A trigger stands in for a statement that fails half-way through.
  exec("CREATE TEMP TRIGGER no_delete BEFORE DELETE ON capture_sessions "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts only the delete on capture_sessions, so work done before it in the same
  // call has to be rolled back. The marker and the search hit show that dependent rows and the
  // text index are still there.
  EXPECT_THROW(store_->delete_session(id), SqliteError);
  EXPECT_TRUE(store_->session(id));
  EXPECT_EQ(store_->markers(id).size(), 1u);
  EXPECT_EQ(store_->search("still", std::nullopt, 10).size(), 1u);
}

}  // namespace
}  // namespace zc_store::testing
