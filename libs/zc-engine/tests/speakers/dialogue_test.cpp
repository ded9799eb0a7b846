// End to end on the stand-in models: a dialogue of two espeak-ng voices written as a recording
// writes it, labelled chunk by chunk, then finished.
#include <gtest/gtest.h>

#include <set>

#include "speaker_harness.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

using Labels = std::vector<std::optional<std::int64_t>>;

// Lines of 3 to 8 s, so that each chunk lies within one window of the segmenter.
const std::vector<Line> kDialogue{
    {"en+m3", "The quarterly numbers arrived late again this morning, as expected."},
    {"en+f4", "Then we should move the review to Thursday afternoon instead."},
    {"en+m3", "Thursday works for me, but the finance team may object to it."},
    {"en+f4", "I will write to them today and ask what they would prefer."},
    {"en+m3", "Please copy me on that message so that I can follow along."},
    {"en+f4", "Of course, and I will attach the draft schedule as well."},
};

class Dialogue : public SpeakerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (zc_test::run_program({"espeak-ng", "--version"}) != 0) GTEST_SKIP() << "no espeak-ng";
  }
  std::vector<std::optional<std::string>> names(const std::string& id) {
    std::vector<std::optional<std::string>> out;
    for (const auto& v : engine_->speakers(id)) out.push_back(v.name);
    return out;
  }
};

TEST_P(Dialogue, TwoVoicesBecomeTwoSpeakersWithAutomaticVoices) {
  start_ready(GetParam());
  const auto d = make_dialogue(kDialogue);
  const auto id = write_recording(d.samples);
  const auto live = label_live(id, d);
  ASSERT_EQ(live.size(), 6u);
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
  EXPECT_EQ(linked.size(), 2u);
  // The last announcement (events arrive on their own task) shows the finished speakers.
  EXPECT_TRUE(eventually([&] {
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
  engine_->store()->add_enrollment(
      "Alice", std::nullopt, embedder->model_id(), embedder->embed(enrolment),
      zc_store::voices::VoiceClip{zc_core::new_id(), "", std::nullopt, 0, 1000, true}, false);

  const auto d = make_dialogue(kDialogue);
  const auto id = write_recording(d.samples);
  label_live(id, d);
  // f4 speaks second: speaker 2 live.
  EXPECT_EQ(names(id).at(1), "Alice");
  EXPECT_NE(names(id).at(0), "Alice");

  engine_->finish_speakers(id);
  const auto views = engine_->speakers(id);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].name, "Alice");
  ASSERT_TRUE(views[0].profile_id);
  EXPECT_TRUE(engine_->store()->is_automatic_voice(*views[0].profile_id));
  EXPECT_EQ(engine_->store()->voice_profiles().size(), 2u);
}

TEST_P(Dialogue, SpeakersComeOnlyAtTheEndWithAfterOnly) {
  auto config = offline_config();
  config.voiceprints.after_only = true;
  start_ready(GetParam(), config);
  const auto d = make_dialogue(kDialogue);
  const auto id = write_recording(d.samples);
  EXPECT_EQ(label_live(id, d), Labels(6));
  EXPECT_TRUE(engine_->store()->session_speakers(id).empty());
  engine_->finish_speakers(id);
  // With a segmenter the turns come from the archive; without one nothing can be clustered.
  EXPECT_EQ(event_speakers(id), (GetParam() ? Labels{1, 2, 1, 2, 1, 2} : Labels(6)));
  ASSERT_TRUE(eventually([&] { return speaker_events(id).size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Segmenter, Dialogue, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "With" : "Without"; });

}  // namespace
}  // namespace zc_engine::testing
