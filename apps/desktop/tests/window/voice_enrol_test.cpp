// Enrolment from a recording's speaker and from files of each kind a user can pick in the open
// dialog: which decode, which are refused, and a chosen path that is not UTF-8.
#include <gtk/gtk.h>

#include <fstream>

#include "stored_recording.hpp"
#include "zc_audio/wav.hpp"
#include "zc_speaker/embedder.hpp"
#include "zc_store/voices.hpp"
#include "zc_test/test_audio.hpp"

namespace harkwell_desktop::window_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every stretch of speech sounds like the same person: what enrols then depends only on the
// audio that reaches the model.
class SameVoiceEmbedder : public zc_speaker::Embedder {
 public:
  const std::string& model_id() const override { return id_; }
  std::vector<float> embed(std::span<const float>) const override { return {0.0f, 1.0f, 0.0f}; }

 private:
  std::string id_ = "same-voice";
};

class VoiceEnrolTest : public WindowTest {
 protected:
  void start_enrolling() {
    start_desktop();
    engine_->set_embedder(std::make_shared<SameVoiceEmbedder>());
  }

  // The answer's error text, or "(ok) " and the value.
  std::string outcome(const json& answer) {
    return answer.contains("error") ? answer["error"].get<std::string>() : "(ok) " + answer.dump();
  }
};

// Waits for the open dialog, selects `file` in it as a user would and accepts it. False when no
// dialog showed or it never selected the file.
bool choose_in_open_dialog(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  GtkWidget* chooser = nullptr;
  while (!(chooser = UiThread::get().run([] { return shown_file_chooser(); }))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  // A chooser still loading the folder it opened in drops a request: it is asked again until it
  // shows the file selected, and only once its path bar has settled (see path_bar_settled).
  auto asked = std::chrono::steady_clock::time_point{};
  while (!UiThread::get().run(
      [chooser, &file] { return testing::shows_selected(chooser, file.string()); })) {
    if (std::chrono::steady_clock::now() > deadline) {
      UiThread::get().run(
          [chooser] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
      return false;
    }
    if (std::chrono::steady_clock::now() - asked >= 500ms &&
        UiThread::get().run(
            [chooser, &file] { return testing::ask_to_select(chooser, file.string()); })) {
      asked = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(10ms);
  }
  UiThread::get().run([chooser] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
  return true;
}

TEST_F(VoiceEnrolTest, ASpeakerEnrolsFromTheirLongestStretchWhichThenBelongsToTheVoice) {
  start_enrolling();
  // Twelve seconds of sound; speaker 1 talks twice (2.5 s, then 3 s), speaker 2 half a second.
  const auto id = stored_recording(*engine_, "Stand-up", 12, {16000, 16}, {});
  add_spoken_line(*engine_, id, 1000, 3500, 1);
  add_spoken_line(*engine_, id, 4000, 4500, 2);
  add_spoken_line(*engine_, id, 6000, 9000, 1);
  add_speaker_row(*engine_, id, 1, {0, 2, 0}, "same-voice");
  add_speaker_row(*engine_, id, 2, {2, 0, 0}, "same-voice");

  struct Refusal {
    json args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {{{"id", id}, {"idx", 3}, {"name", "Cy"}, {"replace", false}},
       "No recorded sample for this speaker"},
      {{{"id", "no-such-recording"}, {"idx", 1}, {"name", "Cy"}, {"replace", false}},
       "No recorded sample for this speaker"},
      {{{"id", id}, {"idx", 2}, {"name", "Brief"}, {"replace", false}},
       "Record at least two seconds of clear speech"},
      {{{"id", id}, {"idx", 1}, {"replace", false}}, "Enter a name"},
      {{{"id", id}, {"idx", 1}, {"profileId", "no-such-voice"}, {"replace", false}},
       "No such voice"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(outcome(invoke("enroll_voice_speaker", r.args)), r.error) << r.args.dump();
  ASSERT_TRUE(invoke("voices")["ok"].empty());

  // Enrolled from the voice library's panel: the recording and its speaker chosen from lists.
  show_settings("Voices");
  ASSERT_TRUE(page_until(R"(
    const rec = document.querySelector('.voices-panel select[aria-label=Recording]');
    const option = [...rec.options].find((o) => o.textContent === 'Stand-up');
    if (!option) return 'false';
    rec.value = option.value;
    rec.dispatchEvent(new Event('change'));
    return 'true';
  )"));
  ASSERT_TRUE(page_until(R"(
    const panel = document.querySelector('.voices-panel');
    const who = panel.querySelector('select[aria-label=Speaker]');
    const labels = [...who.options].map((o) => o.textContent).join('|');
    if (labels !== 'Speaker 1|Speaker 2') return 'false';
    who.value = '1';
    panel.querySelector('.enrol input[type=text]').value = '  Ada ';
    [...panel.querySelectorAll('button')].find((b) => b.textContent === 'Enrol speaker').click();
    return 'true';
  )"));
  ASSERT_TRUE(page_until("return String([...document.querySelectorAll('.voices-panel li input')]"
                         ".some((i) => i.value === 'Ada'));"))
      << page("return document.querySelector('.voices-panel .error').textContent;");
  const json ada = {{"ok", invoke("voices")["ok"].at(0)}};
  EXPECT_EQ(ada["ok"]["name"], "Ada");
  EXPECT_EQ(ada["ok"]["samples"], 1);
  const std::string voice = ada["ok"]["id"];
  // The sample is the longer stretch, kept as a place in the recording rather than a file.
  const auto clips = engine_->store()->voice_clips(voice);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].session_id, id);
  EXPECT_FALSE(clips[0].local_file);
  EXPECT_EQ(clips[0].start_ms, 6000);
  EXPECT_EQ(clips[0].end_ms, 9000);

  // That stretch now belongs to a user-set speaker of the voice.
  const auto listed = invoke("session_speakers", {{"id", id}});
  json of_ada;
  for (const auto& s : listed["ok"])
    if (s["profile_id"] == voice && s["user_set"] == true) of_ada = s;
  ASSERT_TRUE(of_ada.is_object()) << listed.dump();
  EXPECT_EQ(of_ada["name"], "Ada");
  std::optional<std::int64_t> label;
  for (const auto& e : engine_->store()->transcript(id))
    if (e.start_ms == 6000) label = e.speaker;
  EXPECT_EQ(label, of_ada["idx"].get<std::int64_t>());

  // Playback reads the stretch back from the recording's archive: 3 s of 16-bit mono.
  EXPECT_EQ(page("const b = new Uint8Array(await ipc.invoke('voice_sample_audio', {id: '" + voice +
                 "'})); return String.fromCharCode(...b.slice(0, 4)) + ' ' + b.length;"),
            "RIFF " + std::to_string(44 + 3 * 16000 * 2));

  EXPECT_EQ(outcome(invoke("enroll_voice_speaker",
                           {{"id", id}, {"idx", 1}, {"name", "ADA"}, {"replace", false}})),
            "That voice name is already in use");
  // Speaker 1's other stretch adds a sample and goes to the voice too, leaving speaker 1 none.
  const auto added = invoke("enroll_voice_speaker",
                            {{"id", id}, {"idx", 1}, {"profileId", voice}, {"replace", false}});
  EXPECT_EQ(added.value("ok", json())["samples"], 2) << added.dump();
  EXPECT_EQ(outcome(invoke("enroll_voice_speaker",
                           {{"id", id}, {"idx", 1}, {"profileId", voice}, {"replace", false}})),
            "No recorded sample for this speaker");
  const auto replaced =
      invoke("enroll_voice_speaker",
             {{"id", id}, {"idx", of_ada["idx"]}, {"profileId", voice}, {"replace", true}});
  EXPECT_EQ(replaced.value("ok", json())["samples"], 1) << replaced.dump();
  EXPECT_EQ(invoke("voices")["ok"].size(), 1u);
}

TEST_F(VoiceEnrolTest, FilesChosenInTheDialogEnrolByTheirFormat) {
  start_enrolling();
  // Four seconds of a woman's voice, then the same converted into each format the dialog offers.
  const fs::path speech = dir_.path() / "speech.wav";
  {
    auto voice = zc_test::speech("The quarterly numbers look better than we expected last week.",
                                 16000, "en+f4");
    voice.resize(std::max<std::size_t>(voice.size(), 4 * 16000), 0.0f);
    const auto bytes = zc_audio::encode_wav(voice);
    std::ofstream(speech, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path folder = dir_.path() / "picked";
  fs::create_directories(folder);

  struct Case {
    std::string file;
    std::vector<std::string> codec;  // ffmpeg's encoder options; none: a copy of the WAV
    std::string error;               // empty: enrolled
  };
  const std::vector<Case> cases = {
      {"speech.wav", {}, ""},
      {"speech.mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}, ""},
      {"speech.m4a", {"-c:a", "aac", "-b:a", "64k"}, ""},
      {"speech.aac", {"-c:a", "aac", "-b:a", "64k"}, ""},
      {"spe\xff"
       "ch.wav",
       {},
       "Invalid audio file path"},
  };
  int enrolled = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.file);
    const fs::path file = folder / c.file;
    if (c.codec.empty()) {
      fs::copy_file(speech, file);
    } else {
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel",    "error",
                                       "-y",     "-i",       speech.string()};
      argv.insert(argv.end(), c.codec.begin(), c.codec.end());
      argv.push_back(file.string());
      ASSERT_EQ(zc_test::run_program(argv), 0) << "ffmpeg could not write " << c.file;
    }
    const std::string name = "Voice " + std::to_string(i);
    page(
        "window.__enrolled = undefined;"
        "ipc.invoke('enroll_voice_file', {name: '" +
        name +
        "', replace: false})"
        ".then((v) => { window.__enrolled = JSON.stringify(v); },"
        "      (e) => { window.__enrolled = 'error ' + e.message; });"
        "return 'asked';");
    ASSERT_TRUE(choose_in_open_dialog(file));
    ASSERT_TRUE(page_until("return String(window.__enrolled !== undefined);"));
    const std::string answer = page("return window.__enrolled;");
    if (c.error.empty()) {
      ++enrolled;
      const auto row = json::parse(answer);
      EXPECT_EQ(row["name"], name);
      EXPECT_EQ(row["samples"], 1);
    } else {
      EXPECT_EQ(answer, "error " + c.error);
    }
  }
  EXPECT_EQ(invoke("voices")["ok"].size(), static_cast<std::size_t>(enrolled));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
