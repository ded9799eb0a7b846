// Retries asked for by hand, and finished recordings transcribed anew from their archive.
#include "retry_fixture.hpp"
#include "zc_vad/chunker.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::testing {
namespace {

const retry::AsrHealth kHealthy{"ok", 0, 0, 0};

// The speech chunks one chunker finds in the whole script.
std::size_t script_chunks() {
  const auto audio = script_audio(16000, 1.0, nullptr);
  return zc_vad::chunk_all_with_config(audio, 0, zc_core::config::Config{}.vad).size();
}

TEST_F(RetryTest, RetryAsrQueuesTheArchiveOfAnUntranscribedRecording) {
  start_quiet();
  EventLog log(rt_, *engine_);
  EXPECT_EQ(error_of([&] { engine_->retry_asr("nope"); }), "no session nope");

  const auto without_archive = new_recording_row({16000, 16}, "mac_app");
  EXPECT_EQ(engine_->retry_asr(without_archive), 0u);

  const auto id = finished_recording(script_audio(16000, 1.0, nullptr));
  ASSERT_TRUE(engine_->transcript(id).empty());
  // Answers are held until the queued entries have been looked at.
  peer_.hold_answers();
  const auto queued = engine_->retry_asr(id);
  EXPECT_EQ(queued, script_chunks());
  const auto entries = failures(id);
  ASSERT_EQ(entries.size(), queued);
  for (const auto& e : entries) {
    EXPECT_EQ(e.last_error, "queued by retry");
    EXPECT_EQ(e.pass, "backfill");
  }
  EXPECT_EQ(engine_->asr_health(id).state, "degraded");
  peer_.release_answers();
  ASSERT_TRUE(eventually([&] { return failures(id).empty(); }, 20s));
  EXPECT_TRUE(saw_status(log, id, "stopped/asr_recovered"));
  EXPECT_EQ(transcript_texts(id), kSentences);
  EXPECT_EQ(engine_->asr_health(id), kHealthy);
}

TEST_F(RetryTest, TranscribeWithAsrRefusesBeforeChangingAnything) {
  start_quiet();
  auto running = live_recording_with_script();
  ASSERT_TRUE(running);
  const auto no_audio = new_recording_row({16000, 16}, "mac_app");
  struct Case {
    std::string name;
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"running", running->id(), "End the recording before transcribing it again"},
      {"unknown", "nope", "no session nope"},
      {"no archive", no_audio, "This recording has no audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { engine_->transcribe_with_asr(c.id); }), c.error);
  }
  EXPECT_EQ(transcript_texts(running->id()), kSentences);
}

TEST_F(RetryTest, TranscribeWithAsrQueuesTheWholeArchiveWithThePassOfTheMode) {
  start_quiet();
  EventLog log(rt_, *engine_);
  using M = zc_core::SummaryMode;
  struct Case {
    std::string name;
    M mode;
    std::string pass;
  };
  const std::vector<Case> cases = {
      {"after", M::kAfter, "after"}, {"live", M::kLive, "backfill"}, {"off", M::kOff, "backfill"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = finished_recording(script_audio(16000, 1.0, nullptr), c.mode);
    engine_->store()->add_asr_failure(id, 0, 100, "live", "HTTP 503");
    peer_.hold_answers();  // until the queued entries have been looked at
    const auto queued = engine_->transcribe_with_asr(id);
    EXPECT_EQ(queued, script_chunks());
    const auto entries = failures(id);
    ASSERT_EQ(entries.size(), queued);  // the old entry went with the transcript
    for (const auto& e : entries) {
      EXPECT_EQ(e.pass, c.pass);
      EXPECT_EQ(e.last_error, "queued by transcribe with ASR");
      EXPECT_EQ(e.attempts, 1);
    }
    peer_.release_answers();
    EXPECT_TRUE(saw_status(log, id, "stopped/transcript_reset"));
    ASSERT_TRUE(eventually([&] { return failures(id).empty(); }, 20s));
    ASSERT_TRUE(retry_done(id));
    EXPECT_EQ(transcript_texts(id), kSentences);
  }
}

TEST_F(RetryTest, TranscribeWithAsrOverSilenceClearsTheTranscriptAndQueuesNothing) {
  start_quiet();
  EventLog log(rt_, *engine_);
  const auto id = finished_recording(silence(3.0), zc_core::SummaryMode::kLive);
  engine_->store()->add_asr_failure(id, 0, 100, "live", "HTTP 503");
  EXPECT_EQ(engine_->transcribe_with_asr(id), 0u);
  EXPECT_TRUE(failures(id).empty());
  EXPECT_FALSE(engine_->retrying().contains(id));
  EXPECT_TRUE(saw_status(log, id, "stopped/transcript_reset"));
}

}  // namespace
}  // namespace zc_engine::testing
