// Recording a voice sample from a microphone: length limits, one capture at a time, progress,
// cancelling, capture failures and a microphone that delivers nothing.
#include <future>

#include "voice_fixture.hpp"
#include "zc_audio/wav.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::testing {
namespace {

using zc_capture_macos::capture::CaptureEvent;

class VoiceCaptureTest : public EngineTest {
 protected:
  // The microphone plays at `speed` (1: real time, 0: as fast as taken).
  void start_with(double speed) {
    mic_ = zc_test::InProcessCapture::create(speed);
    zc_capture_macos::MicrophoneInfo info;
    info.id = "mic1";
    info.name = "Test microphone";
    mic_->add_microphone(info);
    EngineOptions options;
    options.capture = mic_;
    start(offline_config(), options);
  }

  // Runs a capture on another thread; its WAV's sample count, or its error.
  std::future<std::string> capture(std::uint32_t seconds) {
    return std::async(std::launch::async, [this, seconds] {
      try {
        const auto wav = rt_.block_on([&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
          co_return co_await engine_->capture_voice_sample(std::string("mic1"), seconds);
        });
        return std::to_string(zc_audio::decode_wav_to_16k(wav).size()) + " samples";
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  }

  bool capturing() {
    return eventually([&] { return mic_->running("mic1") == 1; });
  }

  std::shared_ptr<zc_test::InProcessCapture> mic_;
};

TEST_F(VoiceCaptureTest, LengthsOutsideThreeToTwentySecondsAreRefused) {
  start_with(0);
  for (std::uint32_t seconds : {0u, 2u, 21u}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(capture(seconds).get(), "Capture between 3 and 20 seconds");
  }
  EXPECT_EQ(mic_->running("mic1"), 0u);
}

TEST_F(VoiceCaptureTest, ACaptureReturnsExactlyItsLength) {
  start_with(0);
  for (std::uint32_t seconds : {3u, 20u}) {
    SCOPED_TRACE(seconds);
    auto result = capture(seconds);
    ASSERT_TRUE(capturing());
    mic_->play("mic1", tone(1000.0 * seconds + 700, kLowHz), 16000);
    EXPECT_EQ(result.get(), std::to_string(seconds * 16000) + " samples");
    EXPECT_FALSE(engine_->voice_capture_status());
    EXPECT_TRUE(eventually([&] { return mic_->running("mic1") == 0; }));
  }
}

TEST_F(VoiceCaptureTest, ProgressOfSpeechAndSilence) {
  start_with(1);
  auto result = capture(3);
  ASSERT_TRUE(capturing());
  EXPECT_EQ(engine_->voice_capture_status(), speakers::enrollment::VoiceCaptureProgress{});
  EXPECT_EQ(zc_core::json::to_compact(*engine_->voice_capture_status()),
            R"({"elapsed_ms":0,"voiced_ms":0,"rms_db":null})");

  // A second of speech, then silence; the capture waits for its last half second until the test
  // has looked at its progress.
  auto audio = tone(1000, kLowHz);
  const auto quiet = silence_ms(1500);
  audio.insert(audio.end(), quiet.begin(), quiet.end());
  mic_->play("mic1", audio, 16000);
  ASSERT_TRUE(mic_->wait_played("mic1", 30s));
  const auto later = engine_->voice_capture_status();
  ASSERT_TRUE(later);
  EXPECT_GE(later->elapsed_ms, 2000);
  EXPECT_EQ(later->voiced_ms, 1000);
  ASSERT_TRUE(later->rms_db);
  EXPECT_LT(*later->rms_db, -45);
  mic_->play("mic1", silence_ms(1000), 16000);
  EXPECT_EQ(result.get(), "48000 samples");
}

TEST_F(VoiceCaptureTest, OneCaptureAtATimeAndCancelling) {
  start_with(0);
  EXPECT_FALSE(engine_->cancel_voice_capture());
  auto first = capture(5);
  ASSERT_TRUE(capturing());
  EXPECT_EQ(capture(5).get(), "A voice sample is already recording");
  EXPECT_TRUE(engine_->cancel_voice_capture());
  EXPECT_EQ(first.get(), "Voice sample capture cancelled");
  EXPECT_FALSE(engine_->voice_capture_status());
  EXPECT_FALSE(engine_->cancel_voice_capture());
  EXPECT_TRUE(eventually([&] { return mic_->running("mic1") == 0; }));

  // The slot and the permit are free again after each way a capture can fail.
  struct Case {
    std::string name;
    std::function<void()> fail;  // run while the capture runs; none: before it starts
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the microphone does not start", nullptr, "The selected microphone is unavailable"},
      {"a capture error",
       [&] { mic_->raise("mic1", CaptureEvent{CaptureEvent::Error{"Microphone was unplugged"}}); },
       "Microphone was unplugged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fail) mic_->fail_next_start("mic1", c.error);
    auto result = capture(5);
    if (c.fail) {
      ASSERT_TRUE(capturing());
      c.fail();
    }
    EXPECT_EQ(result.get(), c.error);
    EXPECT_FALSE(engine_->voice_capture_status());
  }
  auto last = capture(3);
  ASSERT_TRUE(capturing());
  mic_->play("mic1", tone(3500, kLowHz), 16000);
  EXPECT_EQ(last.get(), "48000 samples");
}

// A capture and an update installation exclude each other, as a recording and an update do.
TEST_F(VoiceCaptureTest, ACaptureAndAnUpdateInstallationExcludeEachOther) {
  start_with(0);
  {
    auto update = engine_->reserve_idle_recordings();
    ASSERT_TRUE(update);
    EXPECT_EQ(capture(5).get(), "Harkwell is installing an update");
    EXPECT_FALSE(engine_->voice_capture_status());
    EXPECT_EQ(mic_->running("mic1"), 0u);
  }
  auto running = capture(5);
  ASSERT_TRUE(capturing());
  EXPECT_FALSE(engine_->reserve_idle_recordings());
  // The capture holds no gate: recordings still start beside it.
  EXPECT_NO_THROW(engine_->begin_recording());
  EXPECT_TRUE(engine_->cancel_voice_capture());
  EXPECT_EQ(running.get(), "Voice sample capture cancelled");
  EXPECT_TRUE(engine_->reserve_idle_recordings());
}

TEST_F(VoiceCaptureTest, AMicrophoneThatDeliversNothingTimesOutTenSecondsLate) {
  start_with(0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(capture(3).get(), "Timed out waiting for microphone audio");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 13s);
  EXPECT_LT(took, 16s);
  EXPECT_FALSE(engine_->voice_capture_status());
}

}  // namespace
}  // namespace zc_engine::testing
