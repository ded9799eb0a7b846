// A real two-voice recording through the page: the desktop prepares the stand-in speaker models
// from its application folder, a microphone plays a dialogue of two espeak-ng voices while the
// page starts and stops the recording, and the Recordings view's speakers panel then names one
// of the two speakers it found.
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "window_fixture.hpp"
#include "zc_engine/engine.hpp"
#include "zc_speaker/model.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/transcription_peer.hpp"

namespace harkwell_desktop::window_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path two_voice_model_file(const std::string& name) {
  return fs::path(ZC_SPEAKER_MODELS_DIR) / name;
}

// Alternating lines of a man's and a woman's voice, each 3 to 8 s long, with 1 s of silence
// before each and after the last, as the recording's 16 kHz audio, and the lines as the
// transcription peer's script. The peer picks a line by length, which a chunk's padding blurs:
// the test reads only who spoke, never what was said.
struct TwoVoiceDialogue {
  std::vector<float> samples;
  std::vector<zc_test::ScriptLine> lines;
};

TwoVoiceDialogue two_voice_dialogue() {
  static const std::vector<std::pair<std::string, std::string>> kLines{
      {"en+m3", "The quarterly numbers arrived late again this morning, as expected."},
      {"en+f4", "Then we should move the review to Thursday afternoon instead."},
      {"en+m3", "Thursday works for me, but the finance team may object to it."},
      {"en+f4", "I will write to them today and ask what they would prefer."},
      {"en+m3", "Please copy me on that message so that I can follow along."},
      {"en+f4", "Of course, and I will attach the draft schedule as well."},
  };
  TwoVoiceDialogue d;
  for (const auto& [voice, text] : kLines) {
    d.samples.insert(d.samples.end(), 16000, 0.0f);
    const auto speech = zc_test::speech(text, 16000, voice);
    d.samples.insert(d.samples.end(), speech.begin(), speech.end());
    d.lines.push_back({text, static_cast<std::int64_t>(speech.size()) / 16});
  }
  d.samples.insert(d.samples.end(), 16000, 0.0f);
  return d;
}

class TwoVoicePageTest : public WindowTest {
 protected:
  void SetUp() override {
    if (zc_test::run_program({"espeak-ng", "--version"}) != 0) GTEST_SKIP() << "no espeak-ng";
    dialogue_ = two_voice_dialogue();
    peer_ = std::make_unique<zc_test::TranscriptionPeer>(dialogue_.lines);
  }

  void adjust_config(zc_core::config::Config& c) override {
    transcribe_with_peer(c, peer_->base_url());
  }

  // The desktop with the stand-in models in its application folder, where the shipped program
  // keeps its speaker models (the energy segmenter standing in for the int8 segmentation file).
  void start_with_speaker_models() {
    const fs::path resources = dir_.path() / "resources";
    const fs::path voice_dir = resources / "models" / "voice";
    fs::create_directories(voice_dir);
    fs::copy_file(two_voice_model_file("voice.onnx"), voice_dir / "voice.onnx");
    fs::copy_file(two_voice_model_file("segmentation-energy.onnx"),
                  voice_dir / "segmentation-3.0.int8.onnx");

    main::DesktopOptions options;
    options.resource_dir = resources;
    options.start_engine = [this](boost::asio::any_io_executor executor, const fs::path& dir,
                                  zc_core::config::Config config,
                                  std::optional<zc_engine::AccountAsr> managed) {
      config.service.env = "local";
      config.service.local_url = "";
      adjust_config(config);
      const fs::path voice = two_voice_model_file("voice.onnx");
      zc_engine::EngineOptions engine_options;
      engine_options.capture = capture_;
      engine_options.speaker_model = zc_speaker::model::ModelSpec{
          "test-voice", "voice.onnx", "https://example.invalid/v.onnx",
          zc_speaker::model::sha256_file(voice), static_cast<std::uint64_t>(fs::file_size(voice))};
      engine_options.segmentation_files = std::array<zc_speaker::model::SegmentationFile, 2>{
          zc_speaker::model::SegmentationFile{
              "segmentation-3.0.int8.onnx",
              zc_speaker::model::sha256_file(two_voice_model_file("segmentation-energy.onnx"))},
          zc_speaker::model::SegmentationFile{"segmentation-3.0.onnx", "0"}};
      engine_ = zc_engine::Engine::start_configured(std::move(executor), dir, std::move(config),
                                                    nullptr, nullptr, std::move(managed),
                                                    std::move(engine_options));
      return engine_;
    };
    start_desktop(std::move(options));
  }

  // The model's state once its preparation has settled.
  std::string prepared_voice_model() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const auto state = invoke("voice_model_status")["ok"].value("state", "");
      if (state != "downloading" && state != "loading") return state;
      if (std::chrono::steady_clock::now() > deadline) return state;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Opens the only recording of the list once the list shows it with `status` (any status when
  // empty).
  void open_the_recording(const std::string& status = "") {
    ASSERT_TRUE(page_until(
        "const b = document.querySelectorAll('#view-recordings .recording-list button.link');"
        "if (b.length !== 1 || !b[0].querySelector('.sub').textContent.endsWith(" +
        json(status).dump() +
        ")) return 'false';"
        "b[0].click(); return 'true';"));
  }

  // The speaker table's first column and the transcript's labels, each joined with '|' (the page
  // defines them in the test's first script).
  const std::string table_ = "window.__twoVoice.table()";
  const std::string labels_ = "window.__twoVoice.labels()";

  TwoVoiceDialogue dialogue_;
  std::unique_ptr<zc_test::TranscriptionPeer> peer_;
};

// The panel of a recording opened as it starts fills from "speakers" events alone; once the
// recording has stopped, each speaker has an automatic voice, and a name given in the panel
// reaches the table, the transcript's labels and the voice library.
TEST_F(TwoVoicePageTest, TwoVoicesBecomeTwoSpeakersAndOneIsNamedInThePanel) {
  // Played four times faster than real time: the engine cuts and labels by samples, not by clock.
  capture_ = zc_test::InProcessCapture::create(4.0);
  capture_->add_microphone({"two-voice-mic", "Meeting microphone", true, std::nullopt});
  start_with_speaker_models();
  ASSERT_EQ(prepared_voice_model(), "ready");
  page(R"(
    const texts = (selector) =>
      [...document.querySelectorAll(selector)].map((s) => s.textContent).join('|');
    window.__twoVoice = {
      statuses: [], speakers: [],
      table: () => texts('#view-recordings table.speakers tbody tr td:first-child'),
      labels: () => texts('#view-recordings .panel-transcript .segment .speaker'),
    };
    ipc.listen('engine', (e) => {
      if (e.type === 'status') window.__twoVoice.statuses.push(e.status);
      if (e.type === 'speakers') window.__twoVoice.speakers.push(e.speakers);
    });
    return 'ok';
  )");

  const auto started =
      invoke("start_mic_session", {{"deviceId", "two-voice-mic"}, {"mode", "live"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["session"]["id"];
  show_recordings();
  open_the_recording();
  ASSERT_TRUE(
      page_until("return String(document.querySelector('#view-recordings .panel-speakers .empty')"
                 "?.textContent === 'No speakers yet.');"));

  capture_->play("two-voice-mic", dialogue_.samples, 16000);
  // The two voices take turns: the table's two rows label the six lines alternately.
  const std::string alternating = R"(
    const rows = window.__twoVoice.table().split('|');
    const labels = window.__twoVoice.labels().split('|');
    return String(rows.length === 2 && rows[0] !== rows[1] && labels.length === 6 &&
                  labels.every((l, i) => l === rows[i % 2]));
  )";
  EXPECT_TRUE(page_until(alternating, 60s))
      << page("return " + table_ + " + ' / ' + " + labels_ + ";");

  EXPECT_EQ(invoke("stop_session", {{"id", id}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(page_until("return String(window.__twoVoice.statuses.includes('stopped'));", 60s));

  // Clustered again over the whole recording: two speakers, each with a voice of its own.
  const auto speakers = invoke("session_speakers", {{"id", id}})["ok"];
  ASSERT_EQ(speakers.size(), 2u) << speakers.dump();
  ASSERT_TRUE(speakers[0]["profile_id"].is_string() && speakers[1]["profile_id"].is_string())
      << speakers.dump();
  EXPECT_NE(speakers[0]["profile_id"], speakers[1]["profile_id"]);
  ASSERT_TRUE(speakers[0]["name"].is_string() && speakers[1]["name"].is_string());
  const std::string first = speakers[0]["name"];
  const std::string second = speakers[1]["name"];
  EXPECT_TRUE(
      page_until("return String(" + table_ + " === " + json(first + "|" + second).dump() + ");"))
      << page("return " + table_ + ";");
  // The last "speakers" event the page received is the list the command answers.
  EXPECT_EQ(json::parse(page("return window.__twoVoice.speakers.at(-1);")), speakers);

  // The panel built while the recording ran renamed live; once the list shows the recording
  // finished, the same panel names.
  ASSERT_TRUE(
      page_until("const b = document.querySelector('#view-recordings .speaker-name[data-idx=\"1\"] "
                 "button[type=\"submit\"]');"
                 "return String(b?.textContent === 'Save name');"));
  page(R"(
    const form = document.querySelector('#view-recordings .speaker-name[data-idx="1"]');
    form.querySelector('input').value = '  Alice  ';
    form.requestSubmit();
    return 'ok';
  )");
  EXPECT_TRUE(page_until(
      "return String(" + table_ + " === " + json("Alice|" + second).dump() + " && " + labels_ +
      " === " + json("Alice|" + second + "|Alice|" + second + "|Alice|" + second).dump() + ");"))
      << page("return " + table_ + " + ' / ' + " + labels_ + ";");

  // The speaker's automatic voice took the name: no third voice.
  const auto named = invoke("session_speakers", {{"id", id}})["ok"];
  EXPECT_EQ(named[0]["name"], "Alice") << named.dump();
  EXPECT_EQ(named[0]["profile_id"], speakers[0]["profile_id"]);
  EXPECT_EQ(named[0]["user_set"], true);
  EXPECT_EQ(named[1], speakers[1]);
  const auto library = invoke("voices");
  std::set<std::string> voices;
  for (const auto& v : library.at("ok")) voices.insert(v.value("name", ""));
  EXPECT_EQ(voices, (std::set<std::string>{"Alice", second}));
  EXPECT_TRUE(
      page_until("const last = window.__twoVoice.speakers.at(-1);"
                 "return String(last[0].name === 'Alice' && last[0].user_set === true);"));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
