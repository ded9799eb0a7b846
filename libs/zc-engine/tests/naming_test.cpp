// Naming the speakers of a recording: linking to a new or existing voice, renaming or merging
// the automatic voice a speaker had, unlinking, and what survives a later re-clustering.
#include <future>

#include "voice_fixture.hpp"

namespace zc_engine::testing {
namespace {

using zc_core::SpeakerView;

class NamingTest : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    log_ = std::make_unique<EventLog>(rt_, *engine_);
    rec_ = recording_with_two_speakers();
  }

  // A finished-looking recording: speaker 1 (the low voice) speaks at 0 and 10 s, speaker 2
  // (the high voice) at 5 s.
  std::string recording_with_two_speakers() {
    const auto id = new_recording_row({16000, 16}, "mic");
    engine_->store()->save_speaker(speaker_row(id, 1, {2, 0, 0}));
    engine_->store()->save_speaker(speaker_row(id, 2, {0, 2, 0}));
    say(id, 0, 3000, 1);
    say(id, 5000, 8000, 2);
    say(id, 10000, 12000, 1);
    return id;
  }

  const SpeakerView& view(const std::vector<SpeakerView>& views, std::int64_t idx) {
    for (const auto& v : views)
      if (v.idx == idx) return v;
    throw std::runtime_error("no view of speaker " + std::to_string(idx));
  }

  // The recordings of the "speakers" events sent so far, in order.
  std::vector<std::string> speakers_events() {
    std::vector<std::string> out;
    for (const auto& e : log_->events())
      if (const auto* s = std::get_if<zc_core::events::Speakers>(&e)) out.push_back(s->session_id);
    return out;
  }

  // The speaker of each transcript event, in order.
  std::vector<std::optional<std::int64_t>> labels(const std::string& id) {
    std::vector<std::optional<std::int64_t>> out;
    for (const auto& e : engine_->store()->transcript(id)) out.push_back(e.speaker);
    return out;
  }

  std::vector<std::string> sample_owners() {
    std::vector<std::string> out;
    for (const auto& s : engine_->store()->voice_samples("pitch-model")) out.push_back(s.profile_name);
    return out;
  }

  std::unique_ptr<EventLog> log_;
  std::string rec_;
};

TEST_F(NamingTest, NamingASpeakerLinksLearnsAndPinsItsTranscript) {
  const auto views = engine_->name_speaker(rec_, 1, "  Ada  Lovelace ");
  const auto& ada = view(views, 1);
  EXPECT_EQ(ada.name, "Ada Lovelace");
  EXPECT_TRUE(ada.user_set);
  EXPECT_FALSE(ada.score);
  EXPECT_FALSE(view(views, 2).name);
  // The speaker's centroid became the voice's pinned sample.
  const auto samples = engine_->store()->voice_samples("pitch-model");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].vector, (std::vector<float>{1, 0, 0}));
  EXPECT_TRUE(eventually([&] { return speakers_events() == std::vector<std::string>{rec_}; }));
  // A finished recording keeps no live speakers once named.
  EXPECT_FALSE(engine_->voice_state().session_voices.contains(rec_));

  // A later re-clustering that forgets every speaker: the assignments bring Ada back.
  engine_->store()->replace_diarization(rec_, {}, {});
  engine_->store()->apply_speaker_overrides(rec_);
  const auto after = engine_->speakers(rec_);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, "Ada Lovelace");
  const auto l = labels(rec_);
  EXPECT_EQ(l[0], after[0].idx);
  EXPECT_EQ(l[2], after[0].idx);
  EXPECT_NE(l[1], after[0].idx);
}

TEST_F(NamingTest, NamingASpeakerOfAnAutomaticVoice) {
  // Both recordings' first speakers were given the same automatic voice.
  const auto other = recording_with_two_speakers();
  const auto automatic = engine_->store()->create_automatic_voice(rec_, 0, "pitch-model",
                                                                  std::vector<float>{1, 0, 0}, 0, 3000);
  for (const auto& id : {rec_, other})
    engine_->store()->save_speaker(speaker_row(id, 1, {2, 0, 0}, automatic));
  const auto alice = engine_->store()->create_voice_profile("Alice");

  // A new name renames the automatic voice, which every recording using it shows.
  auto views = engine_->name_speaker(rec_, 1, "Bob");
  EXPECT_EQ(view(views, 1).profile_id, automatic);
  EXPECT_EQ(view(engine_->speakers(other), 1).name, "Bob");
  EXPECT_FALSE(engine_->store()->is_automatic_voice(automatic));
  EXPECT_TRUE(eventually([&] { return speakers_events() == std::vector<std::string>{other, rec_}; }));

  // Another automatic voice named like an existing voice is merged into it.
  const auto second = engine_->store()->create_automatic_voice(rec_, 5000, "pitch-model",
                                                               std::vector<float>{0, 1, 0}, 5000, 8000);
  engine_->store()->save_speaker(speaker_row(rec_, 2, {0, 2, 0}, second));
  views = engine_->name_speaker(rec_, 2, "ALICE");
  EXPECT_EQ(view(views, 2).profile_id, alice);
  EXPECT_EQ(view(views, 2).name, "Alice");
  EXPECT_FALSE(engine_->store()->voice_profile(second));
}

TEST_F(NamingTest, UnnamingAndRenamingAUserChoice) {
  const auto old_voice = engine_->name_speaker(rec_, 1, "Old")[0].profile_id;
  ASSERT_EQ(sample_owners(), std::vector<std::string>{"Old"});

  // The user's earlier choice gives up its sample from this recording.
  auto views = engine_->name_speaker(rec_, 1, "New");
  EXPECT_EQ(view(views, 1).name, "New");
  EXPECT_EQ(sample_owners(), std::vector<std::string>{"New"});

  // Without a name the speaker belongs to no voice, and stays so.
  views = engine_->name_speaker(rec_, 1, std::nullopt);
  EXPECT_FALSE(view(views, 1).profile_id);
  EXPECT_TRUE(view(views, 1).user_set);
  EXPECT_TRUE(sample_owners().empty());
  engine_->store()->apply_speaker_overrides(rec_);
  for (const auto& v : engine_->speakers(rec_)) EXPECT_NE(v.name, "New");
  EXPECT_TRUE(engine_->store()->voice_profile(*old_voice));
}

TEST_F(NamingTest, SpeakersWithoutVoiceprintsOrNotThere) {
  const auto id = new_recording_row({16000, 16}, "mic");
  engine_->store()->save_speaker(speaker_row(id, 1));  // placed by hand: no embedding
  say(id, 0, 2000, 1);
  const auto views = engine_->name_speaker(id, 1, "Ada");
  EXPECT_EQ(view(views, 1).name, "Ada");
  EXPECT_TRUE(sample_owners().empty());

  struct Case {
    std::int64_t idx;
    std::optional<std::string> name;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{9, "Zed", "No speaker 9 in this recording"},
                                         {1, " \t ", "Enter a name"},
                                         {1, std::string(81, 'x'),
                                          "Names are limited to 80 characters"}}) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { engine_->name_speaker(rec_, c.idx, c.name); }), c.error);
  }
  EXPECT_FALSE(engine_->store()->voice_profile_by_name("Zed"));
  EXPECT_FALSE(view(engine_->speakers(rec_), 1).user_set);
}

TEST_F(NamingTest, EditingALiveSpeaker) {
  struct Case {
    std::string status;
    std::string error;  // empty: renamed
  };
  const std::vector<Case> cases = {
      {"waiting", "This recording is no longer active"},
      {"stopped", "This recording is no longer active"},
      {"processing", "This recording is no longer active"},
      {"paused", ""},
      {"capturing", ""},
  };
  const auto enrolled = engine_->store()->create_voice_profile("Ada");
  engine_->store()->save_speaker(speaker_row(rec_, 1, {2, 0, 0}, enrolled));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    engine_->store()->set_status(rec_, c.status, std::nullopt);
    const std::string name = "Ada as " + c.status;
    const std::string error = error_of([&] { engine_->edit_live_speaker(rec_, 1, name); });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(engine_->store()->voice_profile(enrolled)->name, name);
    }
  }
  // The speaker linked to an enrolled voice renamed the voice itself, and did not unpin it.
  EXPECT_FALSE(view(engine_->speakers(rec_), 1).user_set);

  // A speaker without an enrolled voice is named as name_speaker names it.
  const auto views = engine_->edit_live_speaker(rec_, 2, "Bea");
  EXPECT_EQ(view(views, 2).name, "Bea");
  EXPECT_TRUE(view(views, 2).user_set);
  EXPECT_EQ(error_of([&] { engine_->edit_live_speaker(rec_, 7, "Cy"); }),
            "No speaker 7 in this recording");
}

TEST_F(NamingTest, NamingEnrollingAndReadingAtOnce) {
  const auto other = recording_with_two_speakers();
  const auto speech = bursts({{1500}, {1500}});
  const auto ada = engine_->enroll(speech, "Ada", std::nullopt, false, std::nullopt).id;
  constexpr int kRounds = 8;
  std::vector<std::future<void>> work;
  work.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) engine_->enroll(speech, std::nullopt, ada, false, std::nullopt);
  }));
  work.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) engine_->name_speaker(rec_, 1, i % 2 ? "Bob" : "Cy");
  }));
  work.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) engine_->set_speaker_override(other, 0, 3000, ada);
  }));
  work.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      engine_->speakers(rec_);
      engine_->rename_voice(ada, i % 2 ? "Ada" : "Ada Lovelace");
    }
  }));
  for (auto& w : work) {
    ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
    w.get();
  }
  EXPECT_EQ(engine_->store()->voice_profile(ada)->samples, 1 + kRounds);
  EXPECT_EQ(view(engine_->speakers(rec_), 1).name, "Bob");
  EXPECT_EQ(engine_->voice_state().session_voices.size(), 0u);
}

// A new or removed voice is matched against every stored speaker at once: enrolling the low
// voice links the finished recording's low speaker to it, deleting it unlinks it again.
TEST_F(NamingTest, EnrollingAndDeletingAVoiceMatchTheStoredSpeakersAgain) {
  const auto ada =
      engine_->enroll(bursts({{1500}, {1500}}), "Ada", std::nullopt, false, std::nullopt);
  auto views = engine_->speakers(rec_);
  EXPECT_EQ(view(views, 1).profile_id, ada.id);
  EXPECT_EQ(view(views, 2).profile_id, std::nullopt);
  ASSERT_TRUE(eventually([&] {
    const auto sent = speakers_events();
    return std::find(sent.begin(), sent.end(), rec_) != sent.end();
  }));

  engine_->delete_voice(ada.id);
  views = engine_->speakers(rec_);
  EXPECT_EQ(view(views, 1).profile_id, std::nullopt);
}

}  // namespace
}  // namespace zc_engine::testing
