// A recording's whole road: an application plays three sentences into a live 48 kHz/24-bit
// recording, the transcript appears while it plays, is searchable, and the archive is complete
// once the user stops it.
#include <filesystem>

#include "road_fixture.hpp"
#include "zc_asr/whisper_model.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// Builds the request for recording one application, leaving every option not set here at its
// default.
StartOptions app_start(const std::string& app_id, zc_core::SummaryMode mode,
                       zc_core::RecordingFormat format) {
  StartOptions o;
  o.source = zc_core::MacApp{app_id};
  o.summary_mode = mode;
  o.format = format;
  // The first number is the silence limit and the second the maximum length, both in minutes, and
  // zero turns a limit off. With both off, only the explicit stop further down can end the
  // recording, which is why its final status must read "stopped/user".
  o.auto_stop = zc_core::config::AutoStop{0, 0};
  return o;
}

TEST_F(RoadTest, ALiveApplicationRecordingIsTranscribedSearchableAndArchived) {
  // The application plays at real time, as a user's would.
  auto realtime = zc_test::InProcessCapture::create(1.0);
  EngineOptions options;
  options.capture = realtime;
  start(peer_config(), options);
  // The log has to exist before the session starts, because the status list compared at the end
  // begins with the initial "capturing".
  EventLog events(rt_, *engine_);
  realtime->add_app({"player.app", std::nullopt, "Player", std::nullopt, {}, {}, true, false});

  const auto started =
      engine_->start_session_opts(app_start("player.app", zc_core::SummaryMode::kLive, {48000, 24}));
  const std::string id = started.row.id;
  EXPECT_EQ(started.row.title, "Player");
  EXPECT_TRUE(started.warnings.empty());
  std::vector<std::int64_t> onsets;
  // script_audio also fills `onsets` with the millisecond at which each sentence begins, which the
  // transcript's start times are compared with later.
  realtime->play("player.app", script_audio(48000, 1.0, &onsets), 48000);
  ASSERT_TRUE(realtime->wait_played("player.app", 60s));

  // Rereads the log on every call and keeps only this session's events, so a polling wait sees
  // transcripts that arrived since its last look.
  auto transcripts = [&] {
    std::vector<zc_core::TranscriptEvent> out;
    for (const auto& e : events.events())
      if (const auto* t = std::get_if<zc_core::events::Transcript>(&e); t && t->session_id == id)
        out.push_back(t->event);
    return out;
  };
  auto settled_marks = [&] {
    std::vector<std::int64_t> out;
    for (const auto& e : events.events())
      if (const auto* s = std::get_if<zc_core::events::TranscriptSettled>(&e); s && s->session_id == id)
        out.push_back(s->until_ms);
    return out;
  };
  // Each chunk announces its transcript, then how far the transcript is settled.
  ASSERT_TRUE(eventually([&] { return transcripts().size() == 3 && settled_marks().size() == 3; },
                         20s));
  // Copied once both counts have reached three, so indexing up to 2 is in range for the
  // transcripts and for the three sentences.
  const auto seen = transcripts();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kSentences[i]);
    EXPECT_EQ(seen[i].text, kSentences[i]);
    // An onset of 2000 ms, for example, accepts a start just inside 1700 to 2300 ms.
    EXPECT_NEAR(static_cast<double>(seen[i].start_ms), static_cast<double>(onsets[i]), 300.0);
  }
  const auto settled = settled_marks();
  ASSERT_EQ(settled.size(), 3u);
  // Equal neighbours pass too: a mark may repeat, but it must not move backwards.
  EXPECT_TRUE(std::is_sorted(settled.begin(), settled.end()));
  EXPECT_GT(settled.front(), onsets[0]);

  // Searchable while it runs: a word of the second sentence, and a two-character fragment.
  auto& store = *engine_->store();
  const auto by_word = store.search("quarterly", id, 10);
  ASSERT_EQ(by_word.size(), 1u);
  EXPECT_EQ(by_word[0].text, kSentences[1]);
  EXPECT_FALSE(store.search("ev", id, 10).empty());
  EXPECT_EQ(store.transcript(id).size(), 3u);

  engine_->stop_session(id, "user");
  ASSERT_TRUE(eventually([&] { return !engine_->is_active(id); }, 30s));
  // The session turns inactive and its last event reaches the log separately, so both are awaited
  // before the statuses are read.
  ASSERT_TRUE(events.wait_status(id, "stopped"));
  std::vector<std::string> statuses;
  // Pauses in the played speech can raise this status along the way. It is dropped so that the
  // rest can be compared as an exact sequence.
  for (const auto& s : events.statuses(id))
    if (s != "capturing/source_silent") statuses.push_back(s);
  EXPECT_EQ(statuses, (std::vector<std::string>{"capturing", "stopping/user", "processing",
                                                "stopped/user"}));
  const auto row = store.session(id);
  EXPECT_EQ(row->status, "stopped");
  EXPECT_EQ(row->failure, std::nullopt);

  const auto segments = store.segments(id);
  ASSERT_FALSE(segments.empty());
  for (const auto& s : segments) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(zc_test::run_program({"flac", "-t", "-s", s.path}), 0);
    // The hash is computed again from the file on disk, so a segment changed after it was indexed
    // would fail even if it still decodes.
    EXPECT_EQ(zc_asr::whisper::sha256_file(s.path), s.sha256);
  }
  // A leftover partial file such as 000000.flac.part has the extension ".part" and would fail
  // here.
  for (const auto& entry : fs::directory_iterator(engine_->session_dir(id)))
    EXPECT_EQ(entry.path().extension(), ".flac");
  EXPECT_EQ(realtime->running("player.app"), 0u);
  EXPECT_EQ(peer_.refused(), 0u);
}

}  // namespace
}  // namespace zc_engine::testing
