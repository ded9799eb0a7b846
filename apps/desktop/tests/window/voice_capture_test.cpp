// Recording a voice sample from the page: the allowed lengths, one capture at a time, cancel, a
// silent microphone, and the progress that shows only while a capture runs.
#include "window_fixture.hpp"
#include "zc_test/test_audio.hpp"

namespace harkwell_desktop::window_testing {
namespace {

class VoiceCaptureTest : public WindowTest {
 protected:
  void start_with_microphones() {
    capture_->add_microphone({"speaking-mic", "Speaking microphone", true, std::nullopt});
    capture_->add_microphone({"quiet-mic", "Quiet microphone", false, std::nullopt});
    start_desktop();
  }
  // Starts a capture in the page; its outcome lands in window.__capture.
  void begin_capture(const std::string& device, int seconds) {
    page("window.__capture = undefined;"
         "ipc.invoke('capture_voice_sample', {deviceId: '" + device + "', seconds: " +
         std::to_string(seconds) + "})"
         ".then((b) => { window.__capture = 'bytes ' + b.byteLength; },"
         "      (e) => { window.__capture = e.message; });"
         "return 'started';");
  }
  std::string capture_outcome(std::chrono::milliseconds cap = 20s) {
    EXPECT_TRUE(page_until("return String(window.__capture !== undefined);", cap));
    return page("return String(window.__capture);");
  }
};

TEST_F(VoiceCaptureTest, OneCaptureAtATimeAnswersItsWavAndStatusShowsOnlyWhileItRuns) {
  start_with_microphones();
  EXPECT_EQ(invoke("voice_capture_status"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("cancel_voice_capture"), nlohmann::json({{"ok", false}}));
  for (int seconds : {2, 21})
    EXPECT_EQ(invoke("capture_voice_sample", {{"deviceId", "speaking-mic"}, {"seconds", seconds}}),
              nlohmann::json({{"error", "Capture between 3 and 20 seconds"}}))
        << seconds;

  begin_capture("speaking-mic", 3);
  ASSERT_TRUE(page_until(
      "return String((await ipc.invoke('voice_capture_status', {})) !== null);"));
  EXPECT_EQ(invoke("capture_voice_sample", {{"deviceId", "speaking-mic"}, {"seconds", 3}}),
            nlohmann::json({{"error", "A voice sample is already recording"}}));
  // The first capture still runs: it gets its audio now and answers all of it. The status shows
  // before the microphone has started, and audio played before that would be lost.
  await_microphone_capture("speaking-mic");
  auto voice = zc_test::speech("The quarterly numbers arrived late again this morning.", 16000,
                               "en+m3");
  voice.resize(std::max<std::size_t>(voice.size(), 64000), 0.0f);
  capture_->play("speaking-mic", std::move(voice), 16000);
  ASSERT_TRUE(page_until(
      "const s = await ipc.invoke('voice_capture_status', {});"
      "return String(s === null || (s.elapsed_ms > 0 && s.voiced_ms <= s.elapsed_ms));"));
  EXPECT_EQ(capture_outcome(), "bytes " + std::to_string(44 + 3 * 16000 * 2));
  EXPECT_EQ(invoke("voice_capture_status"), nlohmann::json({{"ok", nullptr}}));
}

TEST_F(VoiceCaptureTest, ACancelledOrSilentCaptureAnswersWhyAndFreesTheSlot) {
  start_with_microphones();
  begin_capture("quiet-mic", 3);
  ASSERT_TRUE(page_until(
      "return String((await ipc.invoke('voice_capture_status', {})) !== null);"));
  EXPECT_EQ(invoke("cancel_voice_capture"), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(capture_outcome(), "Voice sample capture cancelled");
  EXPECT_EQ(invoke("voice_capture_status"), nlohmann::json({{"ok", nullptr}}));

  // Nothing ever arrives: the capture gives up after its length and ten seconds more.
  begin_capture("quiet-mic", 3);
  EXPECT_EQ(capture_outcome(40s), "Timed out waiting for microphone audio");
  EXPECT_EQ(invoke("voice_capture_status"), nlohmann::json({{"ok", nullptr}}));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
