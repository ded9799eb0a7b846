// The end of a recording: its statuses by mode and reason, the after pass over the whole archive,
// chunk jobs that finish before the recording leaves the map, a cancel that leaves nothing, and
// quitting with recordings running.
#include <filesystem>

#include "road_fixture.hpp"
#include "zc_test/test_audio.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;


std::vector<std::string> without_silence_notes(std::vector<std::string> statuses) {
  std::erase(statuses, "capturing/source_silent");
  return statuses;
}

using FinishTest = RoadTest;

TEST_F(FinishTest, StatusesFollowTheModeAndTheReason) {
  start_with_peer();
  EventLog log(rt_, *engine_);
  struct Case {
    std::string name;
    zc_core::SummaryMode mode;
    bool wait_for_audio;
    bool audio;
    std::string reason;
    std::vector<std::string> statuses;
    std::string stored_status;
    std::optional<std::string> stored_failure;
  };
  using M = zc_core::SummaryMode;
  const std::vector<Case> cases = {
      {"live, stopped by the user", M::kLive, false, true, "user",
       {"stopping/user", "processing", "stopped/user"}, "stopped", std::nullopt},
      {"off: nothing to process", M::kOff, false, true, "user", {"stopping/user", "stopped/user"},
       "stopped", std::nullopt},
      {"waiting, nothing arrived", M::kLive, true, false, "user",
       {"stopping/no_audio", "stopped/no_audio"}, "stopped", "no_audio"},
      {"quitting", M::kOff, false, true, "app_exit", {"stopping/app_exit", "stopped/app_exit"},
       "stopped", "app_exit"},
      {"the capture failed", M::kOff, false, true, "capture_failed: gone",
       {"stopping/capture_failed: gone", "failed/capture_failed: gone"}, "failed",
       "capture_failed: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = recording(c.mode, {16000, 16}, c.wait_for_audio);
    const auto id = handle->id();
    if (c.audio) feed(*handle, spoken(16000)[0].samples);
    stop(id, c.reason);
    ASSERT_TRUE(log.wait_status(id, c.stored_status));
    auto statuses = without_silence_notes(log.statuses(id));
    std::erase(statuses, "capturing");
    EXPECT_EQ(statuses, c.statuses);
    const auto row = engine_->store()->session(id);
    EXPECT_EQ(row->status, c.stored_status);
    EXPECT_EQ(row->failure, c.stored_failure);
  }
}

TEST_F(FinishTest, TheAfterPassReplacesTheLiveTranscriptSentenceBySentence) {
  start_with_peer();
  auto handle = live_recording_with_script();
  ASSERT_TRUE(handle);
  const auto id = handle->id();
  engine_->set_mode(id, zc_core::SummaryMode::kAfter);
  stop(id);
  const auto events = engine_->store()->transcript(id);
  EXPECT_EQ(transcript_texts(id), kSentences);
  for (const auto& e : events) {
    EXPECT_EQ(e.state, "corrected");
    EXPECT_TRUE(e.supersedes.has_value());
  }
  EXPECT_EQ(engine_->store()->session(id)->summary_mode, "after");
}

TEST_F(FinishTest, AnAfterRecordingIsTranscribedFromItsArchiveAtTheEnd) {
  start_with_peer();
  auto handle = recording(zc_core::SummaryMode::kAfter);
  const auto id = handle->id();
  std::vector<std::int64_t> onsets;
  // Past a segment boundary: the pass reads segment after segment.
  std::vector<float> audio(55 * 16000, 0.0f);
  const auto script = script_audio(16000, 1.0, &onsets);
  audio.insert(audio.end(), script.begin(), script.end());
  feed(*handle, audio);
  stop(id);
  const auto events = engine_->store()->transcript(id);
  ASSERT_EQ(transcript_texts(id), kSentences);
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_NEAR(static_cast<double>(events[i].start_ms), 55000.0 + static_cast<double>(onsets[i]), 300.0);
  EXPECT_EQ(engine_->store()->segments(id).size(), 2u);
}

TEST_F(FinishTest, AJobInFlightIsStoredBeforeTheRecordingLeavesTheMapInOffMode) {
  start_with_peer();
  peer_.set_delay(std::chrono::milliseconds(800));
  auto handle = recording(zc_core::SummaryMode::kLive);
  const auto id = handle->id();
  feed(*handle, script_audio(16000, 1.0, nullptr));
  ASSERT_TRUE(peer_.wait_for_requests(1, 10s));
  engine_->set_mode(id, zc_core::SummaryMode::kOff);
  stop(id);
  // What was being transcribed is stored; what waited in the queue was dropped with the switch.
  const auto texts = transcript_texts(id);
  EXPECT_FALSE(texts.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(transcript_texts(id), texts);
}

TEST_F(FinishTest, ACancelWithAJobInFlightLeavesNoRowOfTheRecording) {
  // One transcription at a time: at the cancel one job is in flight and two wait in the queue,
  // which the cancel drops without a failure to retry or announce.
  start_with_peer(1);
  EventLog log(rt_, *engine_);
  // The first answer is held until the cancel has dropped the queue: two chunks wait however
  // slowly the machine runs.
  peer_.hold_answers();
  auto handle = recording(zc_core::SummaryMode::kLive);
  const auto id = handle->id();
  const fs::path folder = engine_->session_dir(id);
  feed(*handle, script_audio(16000, 1.0, nullptr));
  ASSERT_TRUE(peer_.wait_for_requests(1, 30s));
  ASSERT_TRUE(eventually([&] { return engine_->scheduler()->pending(id) == 2; }, 30s));
  engine_->cancel_session(id);
  ASSERT_TRUE(eventually([&] {
    const auto s = log.statuses(id);
    return std::find(s.begin(), s.end(), "stopping/cancelled") != s.end();
  }, 30s));
  peer_.release_answers();
  ASSERT_TRUE(eventually([&] { return !engine_->is_active(id); }, 30s));
  ASSERT_TRUE(log.wait_status(id, "stopped"));
  const auto statuses = log.statuses(id);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "stopped/cancelled");
  EXPECT_EQ(without_silence_notes(statuses),
            (std::vector<std::string>{"stopping/cancelled", "stopped/cancelled"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // any late answer has come
  EXPECT_EQ(rows_of(id), 0);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(engine_->scheduler()->pending(id), 0u);
}

TEST_F(FinishTest, QuittingStopsEveryRecordingWithAppExitWithinThreeSeconds) {
  start_with_peer();
  EventLog log(rt_, *engine_);
  auto first = recording(zc_core::SummaryMode::kLive);
  auto second = recording(zc_core::SummaryMode::kOff);
  feed(*first, spoken(16000)[1].samples);
  const auto began = std::chrono::steady_clock::now();
  auto quit = rt_.spawn(engine_->shutdown());
  ASSERT_TRUE(eventually([&] { return quit.finished(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_TRUE(first->capture_closed());
  EXPECT_TRUE(second->capture_closed());
  for (const auto& h : {first, second}) {
    ASSERT_TRUE(log.wait_status(h->id(), "stopped"));
    EXPECT_EQ(without_silence_notes(log.statuses(h->id())).back(), "stopped/app_exit");
  }
}

}  // namespace
}  // namespace zc_engine::testing
