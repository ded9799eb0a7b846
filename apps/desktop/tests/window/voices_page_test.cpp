// The voice library through the page: a sample recorded from a microphone and enrolled, the
// library's edits, playback that skips a lost clip, the size limit of WAV bytes, and enrolment
// from a file chosen in the real dialog.
#include <gtk/gtk.h>

#include <fstream>
#include <span>

#include "chooser_answer.hpp"
#include "window_fixture.hpp"
#include "zc_audio/wav.hpp"
#include "zc_speaker/embedder.hpp"
#include "zc_test/test_audio.hpp"

namespace harkwell_desktop::window_testing {
namespace {

// Hears one speaker in any audio: enrolment then depends only on how much speech a sample holds.
class OneVoiceEmbedder : public zc_speaker::Embedder {
 public:
  const std::string& model_id() const override { return id_; }
  std::vector<float> embed(std::span<const float>) const override { return {1.0f, 0.0f, 0.0f}; }

 private:
  std::string id_ = "one-voice";
};

// Three seconds and a half of a man's voice, as a microphone would hear it.
std::vector<float> spoken_sample() {
  auto voice = zc_test::speech(
      "Please copy me on that message so that I can follow along with the schedule.", 16000,
      "en+m3");
  voice.resize(std::max<std::size_t>(voice.size(), 56000), 0.0f);
  return voice;
}

class VoicesPageTest : public WindowTest {
 protected:
  void start_with_voice_model() {
    capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
    start_desktop();
    engine_->set_embedder(std::make_shared<OneVoiceEmbedder>());
  }
  std::string error_of(const std::string& name, const nlohmann::json& args) {
    return error_in(invoke(name, args));
  }
  static std::string error_in(const nlohmann::json& answer) {
    return answer.contains("error") ? answer["error"].get<std::string>() : "(ok) " + answer.dump();
  }
  // Puts `bytes` into the page as the Uint8Array `window[name]`. They travel as base64 text: the
  // same megabytes written as an array literal cost the page's script parser seconds.
  void put_bytes(const std::string& name, std::span<const std::uint8_t> bytes) {
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    const std::string base64 = text;
    g_free(text);
    EXPECT_EQ(page("const text = atob('" + base64 + "');"
                   "const bytes = new Uint8Array(text.length);"
                   "for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);"
                   "window[" + nlohmann::json(name).dump() + "] = bytes;"
                   "return String(bytes.length);"),
              std::to_string(bytes.size()));
  }
  // Invokes a command from the page with arguments written as script, as invoke() answers.
  nlohmann::json invoke_in_page(const std::string& name, const std::string& args) {
    const auto text = page("try { return {ok: await ipc.invoke(" + nlohmann::json(name).dump() +
                           ", " + args + ")}; } catch (e) { return {error: e.message}; }");
    return nlohmann::json::parse(text, nullptr, false);
  }
};

GtkWidget* await_voice_file_chooser() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (auto* found = UiThread::get().run([] { return shown_file_chooser(); })) return found;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(VoicesPageTest, ARecordedSampleEnrolsAndTheLibraryIsEditedFromThePage) {
  start_with_voice_model();
  // Recorded in the page and handed back as the WAV bytes that enrolment takes.
  page(R"(
    window.__enrolled = undefined;
    (async () => {
      const wav = await ipc.invoke('capture_voice_sample', {deviceId: 'desk-mic', seconds: 3});
      window.__wav = Array.from(new Uint8Array(wav));
      return JSON.stringify(await ipc.invoke('enroll_voice_wav',
          {bytes: window.__wav, name: '  Alice ', replace: false}));
    })().then((v) => { window.__enrolled = v; }, (e) => { window.__enrolled = 'error ' + e; });
    return 'started';
  )");
  await_microphone_capture("desk-mic");
  capture_->play("desk-mic", spoken_sample(), 16000);
  ASSERT_TRUE(page_until("return String(window.__enrolled !== undefined);"));
  const std::string enrolled = page("return window.__enrolled;");
  const auto alice = nlohmann::json::parse(enrolled, nullptr, false);
  ASSERT_TRUE(alice.is_object()) << enrolled;
  EXPECT_EQ(alice["name"], "Alice");
  EXPECT_EQ(alice["samples"], 1);
  const std::string id = alice["id"];
  EXPECT_EQ(page("return String(window.__wav.length);"), std::to_string(44 + 3 * 16000 * 2));

  const auto wav = nlohmann::json::parse(page("return JSON.stringify(window.__wav);"));
  EXPECT_EQ(error_of("enroll_voice_wav", {{"bytes", wav}, {"name", "ALICE"}, {"replace", false}}),
            "That voice name is already in use");
  const auto added = nlohmann::json::parse(page(
      "return JSON.stringify(await ipc.invoke('enroll_voice_wav', {bytes: window.__wav, "
      "profileId: '" + id + "', replace: false}));"));
  EXPECT_EQ(added["samples"], 2);

  // Playback skips the newest clip once its file is gone and plays the one before.
  const auto clips = engine_->voice_samples(id);
  ASSERT_EQ(clips.size(), 2u);
  std::filesystem::remove(engine_->clip_path(clips[0].id));
  const std::string play =
      "const b = new Uint8Array(await ipc.invoke('voice_sample_audio', {id: '" + id + "'}));"
      "return String.fromCharCode(...b.slice(0, 4)) + ' ' + b.length;";
  EXPECT_EQ(page(play), "RIFF " + std::to_string(44 + 3 * 16000 * 2));

  const auto replaced = nlohmann::json::parse(page(
      "return JSON.stringify(await ipc.invoke('enroll_voice_wav', {bytes: window.__wav, "
      "profileId: '" + id + "', replace: true}));"));
  EXPECT_EQ(replaced["samples"], 1);

  // The library's edits.
  const auto bob = invoke("enroll_voice_wav", {{"bytes", wav}, {"name", "Bob"}, {"replace", false}});
  ASSERT_TRUE(bob.contains("ok")) << bob.dump();
  const std::string bob_id = bob["ok"]["id"];
  EXPECT_EQ(error_of("merge_voices", {{"keep", id}, {"absorbed", id}}),
            "Choose two different voices");
  EXPECT_EQ(error_of("rename_voice", {{"id", bob_id}, {"name", "alice"}}),
            "Another voice is already called “alice”");
  EXPECT_EQ(invoke("rename_voice", {{"id", bob_id}, {"name", " Robert  Smith "}})["ok"]["name"],
            "Robert Smith");
  auto names = [&] {
    std::vector<std::string> out;
    const auto listed = invoke("voices");
    for (const auto& v : listed["ok"]) out.push_back(v["name"]);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Alice", "Robert Smith"}));
  EXPECT_EQ(invoke("merge_voices", {{"keep", id}, {"absorbed", bob_id}}), nlohmann::json({{"ok", nullptr}}));
  const auto merged = invoke("voices")["ok"];
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]["samples"], 2);
  EXPECT_EQ(invoke("delete_voice", {{"id", id}}), nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(error_of("delete_voice", {{"id", id}}), "No such voice");
  EXPECT_EQ(error_of("voice_sample_audio", {{"id", id}}), "No playable sample for this voice");
  EXPECT_TRUE(invoke("voices")["ok"].empty());
}

TEST_F(VoicesPageTest, WavBytesUpToTwoMebibytesAreDecodedAndOneMoreIsRefused) {
  start_with_voice_model();
  // A WAV image of exactly 2,097,152 bytes: speech repeated to fill it.
  const auto voice = spoken_sample();
  std::vector<float> samples;
  while (samples.size() < (2097152 - 44) / 2)
    samples.insert(samples.end(), voice.begin(), voice.end());
  samples.resize((2097152 - 44) / 2);
  const auto wav = zc_audio::encode_wav(samples);
  ASSERT_EQ(wav.size(), 2097152u);
  // Sent as the page sends a recorded sample: an array of numbers, about 7 MB of JSON.
  put_bytes("__wav", wav);
  const auto big = invoke_in_page("enroll_voice_wav",
                                  "{bytes: Array.from(window.__wav), name: 'Big', replace: false}");
  ASSERT_TRUE(big.contains("ok")) << big.dump().substr(0, 200);
  EXPECT_EQ(big["ok"]["name"], "Big");

  EXPECT_EQ(error_in(invoke_in_page("enroll_voice_wav",
                                    "{bytes: [...window.__wav, 0], name: 'Bigger', replace: false}")),
            "Voice sample is too large");
  EXPECT_EQ(invoke("voices")["ok"].size(), 1u);
}

TEST_F(VoicesPageTest, AFileChosenInTheDialogEnrolsAndACancelChangesNothing) {
  start_with_voice_model();
  ASSERT_EQ(invoke("set_output_lang", {{"lang", "ru"}}), nlohmann::json({{"ok", nullptr}}));
  const auto file = dir_.path() / "sample.wav";
  {
    const auto bytes = zc_audio::encode_wav(spoken_sample());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Cancelled: null, the localized title and filter name (a blank title does not count).
  page("window.__picked = undefined;"
       "ipc.invoke('enroll_voice_file', {name: 'Carol', replace: false, title: '   '})"
       ".then((v) => { window.__picked = JSON.stringify(v); }, (e) => { window.__picked = 'error ' + e; });"
       "return 'asked';");
  GtkWidget* chooser = await_voice_file_chooser();
  ASSERT_NE(chooser, nullptr);
  const auto texts = UiThread::get().run([chooser] {
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
    return std::make_pair(std::string(gtk_window_get_title(GTK_WINDOW(chooser))),
                          std::string(filter ? gtk_file_filter_get_name(filter) : ""));
  });
  EXPECT_EQ(texts.first, "Выбрать образец голоса");
  EXPECT_EQ(texts.second, "Аудио");
  UiThread::get().run([chooser] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
  ASSERT_TRUE(page_until("return String(window.__picked !== undefined);"));
  EXPECT_EQ(page("return window.__picked;"), "null");
  EXPECT_TRUE(invoke("voices")["ok"].empty());

  // Chosen: enrolled under the name given.
  page("window.__picked = undefined;"
       "ipc.invoke('enroll_voice_file', {name: 'Carol', replace: false, title: 'Pick one'})"
       ".then((v) => { window.__picked = JSON.stringify(v); }, (e) => { window.__picked = 'error ' + e; });"
       "return 'asked';");
  chooser = await_voice_file_chooser();
  ASSERT_NE(chooser, nullptr);
  UiThread::get().run(
      [chooser] { EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Pick one"); });
  // A chooser still loading the folder it opened in drops a request: it is asked again until it
  // shows the file selected, and only once its path bar has settled (see path_bar_settled).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto asked = std::chrono::steady_clock::time_point{};
  while (!UiThread::get().run(
      [chooser, &file] { return testing::shows_selected(chooser, file); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the chooser never selected " << file;
    if (std::chrono::steady_clock::now() - asked >= 500ms &&
        UiThread::get().run(
            [chooser, &file] { return testing::ask_to_select(chooser, file.string()); })) {
      asked = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(10ms);
  }
  UiThread::get().run([chooser] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
  ASSERT_TRUE(page_until("return String(window.__picked !== undefined);"));
  const auto carol = nlohmann::json::parse(page("return window.__picked;"));
  EXPECT_EQ(carol["name"], "Carol") << carol.dump();
  EXPECT_EQ(carol["samples"], 1);
}

TEST_F(VoicesPageTest, ThePanelRecordsASampleShowsItsProgressAndListsTheEnrolledVoice) {
  start_with_voice_model();
  auto voice = spoken_sample();
  voice.resize(6 * 16000, 0.0f);
  ASSERT_TRUE(page_until("return String(document.querySelector('.voices-panel select').value === 'desk-mic');"));
  // The panel's sample lasts five seconds; the microphone plays in real time, so progress shows.
  page(R"(
    const panel = document.querySelector('.voices-panel');
    panel.querySelector('.enrol input[type=text]').value = 'Dana';
    window.__progress = [];
    new MutationObserver(() => {
      const t = panel.querySelector('.capture-progress').textContent;
      if (t) window.__progress.push(t);
    }).observe(panel.querySelector('.capture-progress'), {childList: true, characterData: true, subtree: true});
    [...panel.querySelectorAll('button')].find((b) => b.textContent === 'Record a sample').click();
    return 'clicked';
  )");
  await_microphone_capture("desk-mic");
  capture_->play("desk-mic", std::move(voice), 16000);
  ASSERT_TRUE(page_until(
      "return String([...document.querySelectorAll('.voices-panel li input')]"
      ".some((i) => i.value === 'Dana'));",
      30s))
      << page("const p = document.querySelector('.voices-panel');"
              "return p ? p.textContent + ' | mic=' + p.querySelector('select').value : 'no panel';");
  EXPECT_EQ(page("return String(window.__progress.some((t) => t.includes('of 5 s')));"), "true");
  EXPECT_EQ(page("return document.querySelector('.voices-panel .error').hidden ? '' : "
                 "document.querySelector('.voices-panel .error').textContent;"),
            "");
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
