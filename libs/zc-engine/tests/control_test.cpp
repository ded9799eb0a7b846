// Requests to a running recording: pause and resume around speech, mode switches with what they
// drop and what they backfill, markers, muting and deleting.
#include <filesystem>

#include "road_fixture.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;


using ControlTest = RoadTest;

TEST_F(ControlTest, PausingMidSentenceSubmitsWhatWasSaidSoFar) {
  start_with_peer();
  EventLog log(rt_, *engine_);
  auto handle = recording(zc_core::SummaryMode::kLive);
  const auto id = handle->id();
  const auto& long_sentence = spoken(16000)[2].samples;
  const std::size_t half = long_sentence.size() / 2;
  feed(*handle, std::vector<float>(long_sentence.begin(), long_sentence.begin() + static_cast<std::ptrdiff_t>(half)));
  engine_->set_paused(id, true);
  ASSERT_TRUE(eventually([&] { return engine_->store()->transcript(id).size() == 1; }, 10s));
  const auto first = engine_->store()->transcript(id)[0];
  const auto half_ms = static_cast<std::int64_t>(half / 16);
  EXPECT_LE(first.end_ms, half_ms + 50);
  EXPECT_GT(first.end_ms, half_ms - 400);
  // The pause submits the sentence before it stores its status: a quick answer can come first.
  ASSERT_TRUE(log.wait_status(id, "paused"));
  EXPECT_EQ(engine_->store()->session(id)->status, "paused");
  EXPECT_NO_THROW(engine_->set_paused(id, true));  // already paused: nothing queued

  engine_->set_paused(id, false);
  feed(*handle, std::vector<float>(long_sentence.begin() + static_cast<std::ptrdiff_t>(half), long_sentence.end()));
  feed(*handle, silence(1.0));
  ASSERT_TRUE(eventually([&] { return engine_->store()->transcript(id).size() == 2; }, 10s));
  // The rest is a chunk of its own, from where the recording resumed.
  EXPECT_GE(engine_->store()->transcript(id)[1].start_ms, half_ms);
  ASSERT_TRUE(log.wait_status(id, "capturing"));
  auto statuses = log.statuses(id);
  std::erase(statuses, "capturing/source_silent");
  EXPECT_EQ(statuses, (std::vector<std::string>{"paused", "capturing"}));
}

TEST_F(ControlTest, LiveToOffDropsQueuedJobsAndOffToLiveBackfillsAtTrueTimes) {
  start_with_peer(1);
  EventLog log(rt_, *engine_);
  auto handle = recording(zc_core::SummaryMode::kLive);
  const auto id = handle->id();

  // One transcription at a time, its answer held until the switch: two of the three sentences
  // wait in the queue.
  peer_.hold_answers();
  feed(*handle, script_audio(16000, 1.0, nullptr));
  ASSERT_TRUE(peer_.wait_for_requests(1, 30s));
  ASSERT_TRUE(eventually([&] { return engine_->scheduler()->pending(id) == 2; }, 30s));
  engine_->set_mode(id, zc_core::SummaryMode::kOff);
  // The switch has dropped the queue once it is announced; the dropped chunks are stored as
  // failures after the one in flight, in order.
  ASSERT_TRUE(eventually([&] {
    const auto s = log.statuses(id);
    return std::find(s.begin(), s.end(), "capturing/mode: off") != s.end();
  }, 30s));
  EXPECT_EQ(engine_->scheduler()->pending(id), 0u);
  peer_.release_answers();
  ASSERT_TRUE(eventually([&] { return engine_->store()->failure_ranges(id, false).size() == 2; }, 30s));

  // Three minutes in off mode with the sentences spread over both archive segments and the
  // recent audio; then live: everything before is transcribed where it was said.
  const std::vector<std::int64_t> places = {30000, 95000, 150000};
  const std::int64_t began = static_cast<std::int64_t>(handle->queued_samples() / 16);
  std::vector<float> minutes(3 * 60 * 16000, 0.0f);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& s = spoken(16000)[i].samples;
    std::copy(s.begin(), s.end(), minutes.begin() + places[i] * 16);
  }
  feed(*handle, minutes);
  engine_->set_mode(id, zc_core::SummaryMode::kLive);
  auto backfilled = [&] {
    std::vector<zc_core::TranscriptEvent> out;
    for (const auto& e : engine_->store()->transcript(id))
      if (e.start_ms >= began) out.push_back(e);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return backfilled().size() == 3; }, 30s));
  const auto events = backfilled();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kSentences[i]);
    EXPECT_EQ(events[i].text, kSentences[i]);
    EXPECT_NEAR(static_cast<double>(events[i].start_ms),
                static_cast<double>(began + places[i] + spoken(16000)[i].onset_ms), 300.0);
  }
}

TEST_F(ControlTest, LiveAfterLiveShowsNoSentenceTwice) {
  start_with_peer();
  auto handle = live_recording_with_script();
  ASSERT_TRUE(handle);
  const auto id = handle->id();
  engine_->set_mode(id, zc_core::SummaryMode::kAfter);
  feed(*handle, silence(2.0));
  engine_->set_mode(id, zc_core::SummaryMode::kLive);
  // The backfill transcribes everything again and replaces, never adds.
  ASSERT_TRUE(eventually([&] {
    const auto t = engine_->store()->transcript(id);
    return t.size() == 3 && t[0].state == "corrected" && t[2].state == "corrected";
  }, 20s));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(transcript_texts(id), kSentences);
}

TEST_F(ControlTest, MarkersSitAtTheAudioReceived) {
  start();
  auto handle = recording(zc_core::SummaryMode::kOff, {48000, 16});
  const auto id = handle->id();
  feed(*handle, std::vector<float>(96000, 0.05f));
  EXPECT_EQ(engine_->add_marker(id, "two seconds").at_ms, 2000);
  stop(id);
  const auto stored = engine_->store()->session(id)->audio_ms;
  const auto after = engine_->add_marker(id, std::nullopt);
  EXPECT_EQ(after.at_ms, stored);
  EXPECT_EQ(engine_->store()->markers(id).size(), 2u);
}

TEST_F(ControlTest, RequestsARecordingRefuses) {
  start();
  auto handle = recording(zc_core::SummaryMode::kOff);
  const auto id = handle->id();
  const auto finished = recording(zc_core::SummaryMode::kOff)->id();
  stop(finished);
  struct Case {
    std::string name;
    std::function<void()> request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"muting a microphone", [&] { engine_->set_mute_playback(id, true); },
       "This source has no playback to mute"},
      {"deleting a running recording", [&] { engine_->delete_session(id); },
       "stop the session before deleting it"},
      {"deleting an unknown recording", [&] { engine_->delete_session("01ABCDEF"); },
       "no session 01ABCDEF"},
      {"deleting a malformed id", [&] { engine_->delete_session("../etc"); }, "no session ../etc"},
      {"stopping a finished recording", [&] { engine_->stop_session(finished, "user"); },
       "session " + finished + " is not active"},
      {"pausing a finished recording", [&] { engine_->set_paused(finished, true); },
       "session " + finished + " is not active"},
      {"limits past a day", [&] { engine_->set_auto_stop(id, 1441, 0); },
       "Auto-stop times must be at most 1440 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.request), c.message);
  }
  // A finished recording takes a new mode as a stored change, and can be deleted.
  engine_->set_mode(finished, zc_core::SummaryMode::kAfter);
  EXPECT_EQ(engine_->store()->session(finished)->summary_mode, "after");
  const fs::path folder = engine_->session_dir(finished);
  engine_->delete_session(finished);
  EXPECT_EQ(rows_of(finished), 0);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace zc_engine::testing
