// End to end on the stand-in models: a dialogue of two espeak-ng voices written as a recording
// writes it, labelled chunk by chunk, then finished.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "speaker_harness.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;
using Labels = std::vector<std::optional<std::int64_t>>;


// The bool parameter says whether the engine gets a segmentation model, so each test here runs
// once with a segmenter and once without. Expectations that differ between the two runs branch on
// GetParam().
class Dialogue : public SpeakerTest, public ::testing::WithParamInterface<bool> {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without espeak-ng
  // reports a skip instead of failing to synthesise the voices.
  void SetUp() override {
    if (zc_test::run_program({"espeak-ng", "--version"}) != 0) GTEST_SKIP() << "no espeak-ng";
  }
  // Names in the order the engine returns its speakers, with nullopt for an unnamed one; speaker 1
  // is therefore at index 0.
  std::vector<std::optional<std::string>> names(const std::string& id) {
    std::vector<std::optional<std::string>> out;
    for (const auto& v : engine_->speakers(id)) out.push_back(v.name);
    return out;
  }
};

TEST_P(Dialogue, TwoVoicesBecomeTwoSpeakersWithAutomaticVoices) {
  start_ready(GetParam());
  const auto d = make_dialogue(two_voice_lines());
  const auto id = write_recording(d.samples);
  const auto live = label_live(id, d);
  ASSERT_EQ(live.size(), 6u);
  // Both labels must be present first: the inequality below would also pass if just one of them
  // were missing.
  ASSERT_TRUE(live[0] && live[1]);
  EXPECT_NE(live[0], live[1]);
  for (std::size_t i = 2; i < live.size(); ++i) EXPECT_EQ(live[i], live[i % 2]) << i;

  engine_->finish_speakers(id);
  EXPECT_EQ(event_speakers(id), (Labels{1, 2, 1, 2, 1, 2}));
  const auto voices = engine_->store()->voice_profiles();
  ASSERT_EQ(voices.size(), 2u);
  const auto views = engine_->speakers(id);
  ASSERT_EQ(views.size(), 2u);
  std::set<std::string> linked;
  for (const auto& v : views) {
    ASSERT_TRUE(v.profile_id);
    EXPECT_TRUE(engine_->store()->is_automatic_voice(*v.profile_id));
    linked.insert(*v.profile_id);
  }
  // Two entries in the set prove the speakers have separate voices; a shared profile would leave
  // one.
  EXPECT_EQ(linked.size(), 2u);
  // The last announcement (events arrive on their own task) shows the finished speakers.
  EXPECT_TRUE(eventually([&] {
    // The emptiness check has to come first, because back() on an empty vector is undefined.
    const auto sent = speaker_events(id);
    return !sent.empty() && sent.back() == views;
  }));

  // A second finish keeps the voices.
  engine_->finish_speakers(id);
  EXPECT_EQ(engine_->store()->voice_profiles().size(), 2u);
  EXPECT_EQ(engine_->speakers(id), views);
}

TEST_P(Dialogue, AnEnrolledVoiceIsRecognisedLiveAndAfterFinishing) {
  start_ready(GetParam());
  const auto embedder = engine_->embedder();
  const auto enrolment = say("en+f4", "My name is Alice and I am recording my voice for the "
                                      "meeting assistant on a quiet afternoon.");
  // The sample is embedded by the engine's own embedder and stored under that model's id, so it is
  // comparable with the vectors made from the dialogue.
  engine_->store()->add_enrollment(
      "Alice", std::nullopt, embedder->model_id(), embedder->embed(enrolment),
      zc_store::voices::VoiceClip{zc_core::new_id(), "", std::nullopt, 0, 1000, true}, false);

  const auto d = make_dialogue(two_voice_lines());
  const auto id = write_recording(d.samples);
  label_live(id, d);
  // f4 speaks second: speaker 2 live.
  EXPECT_EQ(names(id).at(1), "Alice");
  // Only one of the two speakers may take the enrolled voice.
  EXPECT_NE(names(id).at(0), "Alice");

  engine_->finish_speakers(id);
  const auto views = engine_->speakers(id);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].name, "Alice");
  ASSERT_TRUE(views[0].profile_id);
  EXPECT_TRUE(engine_->store()->is_automatic_voice(*views[0].profile_id));
  // Alice plus one automatic voice for m3. A third profile would mean that f4 was learned again
  // although it already matched Alice.
  EXPECT_EQ(engine_->store()->voice_profiles().size(), 2u);
}

TEST_P(Dialogue, SpeakersComeOnlyAtTheEndWithAfterOnly) {
  auto config = offline_config();
  config.voiceprints.after_only = true;
  start_ready(GetParam(), config);
  const auto d = make_dialogue(two_voice_lines());
  const auto id = write_recording(d.samples);
  // Labels(6) with parentheses is six empty labels; Labels{6} would be a single label with the
  // value 6.
  EXPECT_EQ(label_live(id, d), Labels(6));
  EXPECT_TRUE(engine_->store()->session_speakers(id).empty());
  engine_->finish_speakers(id);
  // With a segmenter the turns come from the archive; without one nothing can be clustered.
  EXPECT_EQ(event_speakers(id), (GetParam() ? Labels{1, 2, 1, 2, 1, 2} : Labels(6)));
  // Exactly one announcement: the finish sends it, and the live pass, which labelled nothing, adds
  // none.
  ASSERT_TRUE(eventually([&] { return speaker_events(id).size() == 1; }));
}

TEST_P(Dialogue, NamesGivenAfterFinishingSurviveASecondFinish) {
  start_ready(GetParam());
  const auto d = make_dialogue(two_voice_lines());
  const auto id = write_recording(d.samples);
  label_live(id, d);
  engine_->finish_speakers(id);
  auto views = engine_->speakers(id);
  ASSERT_EQ(views.size(), 2u);
  ASSERT_TRUE(views[0].profile_id && views[1].profile_id);
  const auto m3_voice = *views[0].profile_id;
  const auto f4_voice = *views[1].profile_id;

  // m3 speaks first. Naming it "Bob" renames its automatic voice.
  views = engine_->name_speaker(id, 1, "Bob");
  EXPECT_EQ(views.at(0).profile_id, m3_voice);
  EXPECT_EQ(views.at(0).name, "Bob");
  EXPECT_EQ(engine_->voices().size(), 2u);

  // Naming f4 "Bob" as well folds f4's automatic voice into Bob.
  views = engine_->name_speaker(id, 2, "Bob");
  // Speaker 2 now links to the profile that speaker 1 already had, so both share one voice while
  // remaining separate speakers.
  EXPECT_EQ(views.at(1).profile_id, m3_voice);
  EXPECT_FALSE(engine_->store()->voice_profile(f4_voice));
  ASSERT_EQ(engine_->voices().size(), 1u);
  EXPECT_EQ(engine_->voices()[0].name, "Bob");

  // A second finish keeps what the user said: every line is Bob's, no automatic voice returns.
  engine_->finish_speakers(id);
  views = engine_->speakers(id);
  std::map<std::int64_t, std::optional<std::string>> name_of;
  for (const auto& v : views) name_of[v.idx] = v.name;
  // Lines are checked by name and not by number, so the test does not depend on how the second
  // finish numbers the speakers. An index without a view would get an empty name from the map and
  // fail the comparison.
  for (const auto& speaker : event_speakers(id)) {
    ASSERT_TRUE(speaker);
    EXPECT_EQ(name_of[*speaker], "Bob");
  }
  EXPECT_EQ(engine_->voices().size(), 1u);
}

// A model that fails to load and voiceprints switched off: the recording finishes without
// speakers and its (empty) speakers are still announced.
TEST_P(Dialogue, WithoutAWorkingModelTheRecordingFinishesWithoutSpeakers) {
  const auto d = make_dialogue(two_voice_lines());
  for (const bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "a model that fails to load" : "voiceprints off");
    auto config = offline_config();
    auto options = model_options();
    fs::create_directories(resource_dir());
    if (GetParam())
      fs::copy_file(model_file("segmentation-energy.onnx"),
                    resource_dir() / "segmentation-3.0.int8.onnx",
                    fs::copy_options::overwrite_existing);
    if (broken) {
      fs::copy_file(model_file("not-a-model.onnx"), resource_dir() / "voice.onnx",
                    fs::copy_options::overwrite_existing);
      // Hash and size are taken from the bad file itself, so it agrees with its spec and the
      // failure has to come from loading it, not from a mismatch.
      options.speaker_model->sha256 = zc_speaker::model::sha256_file(model_file("not-a-model.onnx"));
      options.speaker_model->bytes = fs::file_size(model_file("not-a-model.onnx"));
    } else {
      config.voiceprints.enabled = false;
    }
    start(config, options);
    // The log belongs to this pass's engine and is attached before preparation starts, so that
    // events from preparing the model can reach it.
    events_ = std::make_unique<EventLog>(rt_, *engine_);
    engine_->prepare_voice_model_from(resource_dir());
    EXPECT_EQ(wait_prepared(), broken ? "failed" : "off");

    const auto id = write_recording(d.samples);
    EXPECT_EQ(label_live(id, d), Labels(6));
    engine_->finish_speakers(id);
    EXPECT_EQ(event_speakers(id), Labels(6));
    EXPECT_TRUE(engine_->store()->session_speakers(id).empty());
    ASSERT_TRUE(eventually([&] { return speaker_events(id).size() == 1; }));
    EXPECT_TRUE(speaker_events(id)[0].empty());
    // The next pass starts another engine with different settings, so this one has to go first.
    discard_engine();
  }
}

// The generator turns the bool into a readable suffix, so a failing case ends in /With or /Without
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Segmenter, Dialogue, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "With" : "Without"; });

}  // namespace
}  // namespace zc_engine::testing
