// What the page reads of a recording and asks of it, answer by answer: unknown recordings read as
// empty, the refusals of the summary, transcription, paused audio and exports, the on-demand
// summary's event, and the default names and titles of the save dialog.
#include "stored_recording.hpp"
#include "zc_test/transcription_peer.hpp"

namespace harkwell_desktop::window_testing {
namespace {

class RecordingReadsTest : public ModelWindowTest {};

TEST_F(RecordingReadsTest, AnswersAndRefusalsOfTheReadsAndExports) {
  start_with_model();
  const auto id = stored_recording(*engine_, "Weekly", 3, {16000, 16}, {{0, "Hello there"}});
  // Ended without ever hearing anything.
  const auto silent = stored_recording(*engine_, "Silent", 0, {16000, 16}, {});
  engine_->store()->set_status(silent, "failed", "no_audio");
  struct Case {
    std::string command;
    nlohmann::json args;
    nlohmann::json expected;  // {"ok": ...} or {"error": ...}
  };
  const std::vector<Case> cases = {
      {"transcript", {{"id", "nope"}}, {{"ok", nlohmann::json::array()}}},
      {"insights", {{"id", "nope"}}, {{"ok", nlohmann::json::array()}}},
      {"report", {{"id", "nope"}}, {{"ok", nullptr}}},
      {"recording_preview", {{"id", "nope"}}, {{"ok", {{"transcript", nullptr}, {"summary", nullptr}}}}},
      {"report", {{"id", id}}, {{"ok", nullptr}}},
      // The summary's checks in their order.
      {"generate_recording_summary", {{"id", "nope x"}}, {{"error", "no session nope x"}}},
      {"generate_recording_summary", {{"id", silent}},
       {{"error", "Generate a transcript before generating a summary"}}},
      // No transcription back end is configured.
      {"generate_recording_transcript", {{"id", id}},
       {{"error", "Configure a transcription API key in Settings first"}}},
      {"load_recording_audio", {{"id", "nope"}}, {{"error", "no session nope"}}},
      {"load_recording_audio", {{"id", silent}}, {{"error", "no audio detected"}}},
      {"load_paused_audio", {{"id", id}}, {{"error", "session " + id + " is not active"}}},
      // Refused before any dialog would open (an open one would hold the answer back).
      {"export", {{"id", id}, {"format", "txt"}}, {{"error", "bad format"}}},
      {"export_recording_text", {{"id", id}, {"part", "transcript"}, {"format", "srt"}},
       {{"error", "Unsupported text export format"}}},
      {"export_recording_text", {{"id", id}, {"part", "summary"}, {"format", "txt"}},
       {{"error", "There is no AI summary yet"}}},
      {"export_recording_selection", {{"id", id}, {"startMs", -1}, {"endMs", 1000}},
       {{"error", "Invalid audio selection"}}},
      {"export_recording_selection", {{"id", id}, {"startMs", 2000}, {"endMs", 2000}},
       {{"error", "Invalid audio selection"}}},
      {"export_recording_selection", {{"id", id}, {"startMs", 60000}, {"endMs", 70000}},
       {{"error", "No archived audio in this selection"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invoke(c.command, c.args), c.expected) << c.command << " " << c.args.dump();

  // "part" outside its two values is the dispatcher's argument error.
  const auto bad_part = invoke("copy_recording_text", {{"id", id}, {"part", "notes"}});
  ASSERT_TRUE(bad_part.contains("error")) << bad_part.dump();
  EXPECT_NE(bad_part["error"].get<std::string>().find("part"), std::string::npos) << bad_part.dump();
}

TEST_F(RecordingReadsTest, TheSummaryOfARunningRecordingIsRefusedAndAFinishedOneAnnounced) {
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  start_with_model();
  zc_engine::StartOptions options;
  options.source = zc_core::Mic{"desk-mic"};
  options.summary_mode = zc_core::SummaryMode::kOff;
  options.format = {16000, 16};
  options.auto_stop = zc_core::config::AutoStop{0, 0};
  const auto running = engine_->start_session_opts(options).row.id;
  EXPECT_EQ(invoke("generate_recording_summary", {{"id", running}}),
            nlohmann::json({{"error", "End the recording before generating a summary"}}));

  const auto id = stored_recording(*engine_, "Budget", 0, {16000, 16},
                                   {{0, "The budget is forty dollars"}, {3000, "We ship in May"}});
  page(R"(
    window.__reports = [];
    ipc.listen('engine', (e) => { if (e.type === 'report') window.__reports.push(e); });
    return 'ok';
  )");
  fake_->answer(zc_core::json::Value::parse(R"({"summary":"The budget is forty dollars."})"));
  EXPECT_EQ(invoke("generate_recording_summary", {{"id", id}}), nlohmann::json({{"ok", nullptr}}));
  ASSERT_TRUE(page_until("return String(window.__reports.length > 0);"));
  EXPECT_EQ(nlohmann::json::parse(page("return window.__reports;")),
            nlohmann::json::parse(R"([{"type":"report","session_id":")" + id +
                                  R"(","is_final":true}])"));
  const auto report = invoke("report", {{"id", id}})["ok"];
  EXPECT_EQ(report["is_final"], true);
  EXPECT_NE(report["body"].get<std::string>().find("The budget is forty dollars."),
            std::string::npos);
  EXPECT_EQ(report["model"], "fake:fake-model");

  // The window's minutes go on unchanged, zero and below included.
  for (const int minutes : {0, -5, 3}) {
    const auto missed = invoke("missed", {{"id", id}, {"minutes", minutes}});
    ASSERT_TRUE(missed.contains("ok")) << missed.dump();
    EXPECT_EQ(missed["ok"]["minutes"], minutes) << missed.dump();
  }
  // The transcript is the store's, event for event.
  const auto events = invoke("transcript", {{"id", id}})["ok"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["text"], "The budget is forty dollars");
  EXPECT_EQ(events[1]["start_ms"], 3000);
  engine_->stop_session(running, "user");
}

TEST_F(RecordingReadsTest, PausedAudioIsReviewedOnlyWhilePaused) {
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  start_with_model();
  zc_engine::StartOptions options;
  options.source = zc_core::Mic{"desk-mic"};
  options.summary_mode = zc_core::SummaryMode::kOff;
  options.format = {16000, 16};
  options.auto_stop = zc_core::config::AutoStop{0, 0};
  const auto id = engine_->start_session_opts(options).row.id;
  EXPECT_EQ(invoke("load_paused_audio", {{"id", id}}),
            nlohmann::json({{"error", "Pause this recording to review its audio"}}));
  const std::string review =
      "ipc.invoke('load_paused_audio', {id: " + nlohmann::json(id).dump() + "})";
  // The pause reaches the session through its queue; nothing has been captured yet.
  engine_->set_paused(id, true);
  ASSERT_TRUE(page_until("return String(await " + review +
                         ".then(() => false, (e) => e.message === 'No audio recorded yet'));"));

  page(R"(
    window.__levels = 0;
    ipc.listen('engine', (e) => { if (e.type === 'level') window.__levels += 1; });
    return 'ok';
  )");
  engine_->set_paused(id, false);
  capture_->play("desk-mic", std::vector<float>(64000, 0.2f), 16000);
  ASSERT_TRUE(page_until("return String(window.__levels > 0);"));
  engine_->set_paused(id, true);
  // The page gets the WAV file itself, as an ArrayBuffer.
  ASSERT_TRUE(page_until("return String(await " + review +
                         ".then((b) => b instanceof ArrayBuffer && b.byteLength > 44 && "
                         "new TextDecoder().decode(new Uint8Array(b, 0, 4)) === 'RIFF', () => false));",
                         30s));
  // Reviewing leaves it paused and running.
  EXPECT_TRUE(engine_->is_active(id));
  engine_->stop_session(id, "user");
}

// The save dialog proposes the recording's name with the selection's range as whole minutes and
// seconds; a blank title is the default one, and a cancelled dialog answers null.
TEST_F(RecordingReadsTest, TheSelectionDialogProposesItsRangeAndCancelGivesNull) {
  start_with_model();
  const auto id = stored_recording(*engine_, "Long call", 13 * 60, {16000, 16}, {});
  SaveDialogAnswer cancel("");
  const auto answer = invoke("export_recording_selection",
                             {{"id", id}, {"startMs", 754321}, {"endMs", 760000}, {"title", "   "}});
  const auto seen = cancel.seen();
  EXPECT_EQ(answer, nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(seen.name, "Long call (12.34-12.40).wav");
  EXPECT_EQ(seen.title, "Save selection");

  SaveDialogAnswer named("");
  EXPECT_EQ(invoke("export_audio", {{"id", id}, {"name", " "}, {"title", "Keep it"}}),
            nlohmann::json({{"ok", nullptr}}));
  const auto audio = named.seen();
  EXPECT_EQ(audio.name, "Long call.wav");
  EXPECT_EQ(audio.title, "Keep it");
}

class TranscribingReadsTest : public ModelWindowTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override {
    transcribe_with_peer(c, peer_.base_url());
  }
  zc_test::TranscriptionPeer peer_{{{"unused", 1000}}, zc_test::ScriptOrder::kInTurn};
};

TEST_F(TranscribingReadsTest, ATranscribedRecordingQueuesNothing) {
  start_with_model();
  const auto id = stored_recording(*engine_, "Done", 2, {16000, 16}, {{0, "Already here"}});
  EXPECT_EQ(invoke("generate_recording_transcript", {{"id", id}}),
            nlohmann::json({{"ok", {{"queued", 0}}}}));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
