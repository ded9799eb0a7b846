// Renaming, deleting and merging voices, and assigning a range of a recording to a voice by hand.
#include "voice_fixture.hpp"

namespace zc_engine::testing {
namespace {

// Adds an event log to the engine that VoiceTest starts, so that a test can check both what an
// edit stores and which recordings it announces as changed.
class VoiceEditTest : public VoiceTest {
 protected:
  void SetUp() override {
    // The base goes first because it creates the engine that the log is attached to.
    VoiceTest::SetUp();
    log_ = std::make_unique<EventLog>(rt_, *engine_);
  }
  // The recordings named by the Speakers events so far. The ids are sorted so that a comparison
  // does not depend on the order of arrival, and duplicates stay: two events for one recording
  // give its id twice.
  std::vector<std::string> speakers_events() {
    std::vector<std::string> out;
    for (const auto& e : log_->events())
      if (const auto* s = std::get_if<zc_core::events::Speakers>(&e)) out.push_back(s->session_id);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A recording whose speaker 1 is linked to the voice.
  std::string recording_using(const std::string& voice) {
    const auto id = new_recording_row({16000, 16}, "mic");
    engine_->store()->save_speaker(speaker_row(id, 1, {2, 0, 0}, voice));
    say(id, 0, 2000, 1);
    return id;
  }
  std::string enrolled(const std::string& name, float hz = kLowHz) {
    return engine_->enroll(bursts({{1500, hz}, {1500, hz}}), name, std::nullopt, false,
                           std::nullopt)
        .id;
  }

  std::unique_ptr<EventLog> log_;
};

// The cases share one engine and run in order, so each rename starts from the name the last
// successful one left.
TEST_F(VoiceEditTest, RenamingAVoice) {
  const auto ada = enrolled("Ada");
  enrolled("Bea");
  const auto used_in = recording_using(ada);
  struct Case {
    std::string id;
    std::string name;
    std::string result;  // the new name, or the error
  };
  // Another spelling of a voice's own name is no clash, while "bea" clashes with "Bea" whatever
  // the case. Outer spaces go and inner runs shrink to one; the ideographic space U+3000 alone
  // counts as an empty name.
  const std::vector<Case> cases = {
      {ada, "ADA", "ADA"},
      {ada, "  Ada   King ", "Ada King"},
      {ada, "bea", "Another voice is already called \u201c" "bea\u201d"},
      {"nosuchvoice", "Cy", "No such voice"},
      {ada, "\u3000", "Enter a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    const std::string error = error_of([&] { result = engine_->rename_voice(c.id, c.name).name; });
    // error_of gives "(no error)" when nothing was thrown; only then is the returned name
    // compared.
    EXPECT_EQ(error == "(no error)" ? result : error, c.result);
  }
  EXPECT_EQ(engine_->speakers(used_in)[0].name, "Ada King");
  // Two of the five cases succeed, and each announces the one recording that uses Ada; the refused
  // ones announce nothing.
  EXPECT_TRUE(eventually([&] { return speakers_events().size() == 2; }));
  EXPECT_EQ(speakers_events(), (std::vector<std::string>{used_in, used_in}));
}

TEST_F(VoiceEditTest, DeletingAVoiceTakesItsClipsAndUnlinksItsSpeakers) {
  // Bea is the high voice, so no speaker of the low one finds her when Ada is gone.
  const auto ada = enrolled("Ada");
  const auto bea = enrolled("Bea", kHighHz);
  // Each enrolment leaves one clip file, so the count of 1 after the deletion is Bea's.
  ASSERT_EQ(clip_files(), 2u);
  const auto stored = recording_using(ada);
  // A running recording's live speaker chosen by the user as Ada.
  const auto live = new_recording_row({16000, 16}, "mic");
  {
    // The mutex guards the live voices of running recordings; the block ends the lock before the
    // engine is called again.
    std::lock_guard lock(engine_->voice_state().sessions_mu);
    auto& entry = engine_->voice_state().session_voices[live];
    entry.clusters.push_back(speakers::cluster_of(speaker_row(live, 1, {2, 0, 0}, ada, true)));
    entry.clusters.push_back(speakers::cluster_of(speaker_row(live, 2, {0, 2, 0}, bea, true)));
  }
  // Speaker 1 is now both in memory and in the store, and the deletion has to unlink it in both.
  // Speaker 2 is in memory only.
  engine_->store()->save_speaker(speaker_row(live, 1, {2, 0, 0}, ada, true));

  engine_->delete_voice(ada);
  EXPECT_FALSE(engine_->store()->voice_profile(ada));
  EXPECT_EQ(clip_files(), 1u);
  EXPECT_FALSE(engine_->speakers(stored)[0].profile_id);
  const auto views = engine_->speakers(live);
  // Two views although one speaker is stored: the live clusters are included.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_FALSE(views[0].profile_id);
  // The user's choice goes with the voice it named.
  EXPECT_FALSE(views[0].user_set);
  EXPECT_EQ(views[1].profile_id, bea);
  // The ids are new on each run, so the expected list is sorted as speakers_events() sorts its
  // own. Each recording is announced once.
  std::vector<std::string> expected{stored, live};
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(eventually([&] { return speakers_events() == expected; }));

  EXPECT_EQ(error_of([&] { engine_->delete_voice(ada); }), "No such voice");
}

TEST_F(VoiceEditTest, MergingVoices) {
  const auto ada = enrolled("Ada");
  const auto twin = enrolled("Ada's twin");
  const auto used_in = recording_using(twin);
  // Linked to the voice that is kept, so the merge changes nothing in it and must not announce it.
  const auto untouched = recording_using(ada);
  {
    std::lock_guard lock(engine_->voice_state().sessions_mu);
    // Indexing creates an empty live entry, there only so that the test can see the merge drop it.
    engine_->voice_state().session_voices[used_in];
  }
  engine_->merge_voices(ada, twin);
  EXPECT_FALSE(engine_->store()->voice_profile(twin));
  // One sample of its own and one from the twin.
  EXPECT_EQ(engine_->store()->voice_profile(ada)->samples, 2);
  EXPECT_EQ(clip_files(), 2u);  // the clips moved with their samples
  EXPECT_EQ(engine_->speakers(used_in)[0].name, "Ada");
  EXPECT_FALSE(engine_->voice_state().session_voices.contains(used_in));
  EXPECT_TRUE(eventually([&] { return speakers_events() == std::vector<std::string>{used_in}; }));
  (void)untouched;

  // The twin no longer exists after the merge above, so naming it again is an error.
  for (const auto& [keep, absorbed, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {ada, ada, "Choose two different voices"}, {ada, twin, "No such voice"}}) {
    SCOPED_TRACE(error);
    EXPECT_EQ(error_of([&] { engine_->merge_voices(keep, absorbed); }), error);
  }
}

TEST_F(VoiceEditTest, AssigningARangeToAVoice) {
  const auto ada = enrolled("Ada");
  const auto id = new_recording_row({16000, 16}, "mic");
  say(id, 0, 2000, std::nullopt);
  say(id, 3000, 5000, std::nullopt);
  struct Case {
    std::string id;
    std::int64_t start, end;
    std::optional<std::string> voice;
    std::string error;
  };
  // A range needs a start of at least 0 and an end after its start: 0 to 0 is refused as empty,
  // 700 to 600 as reversed.
  const std::vector<Case> cases = {
      {id, 0, 0, ada, "Invalid speaker range"},
      {id, -1, 500, ada, "Invalid speaker range"},
      {id, 700, 600, ada, "Invalid speaker range"},
      {"nosuchrecording", 0, 500, ada, "No such recording"},
      {id, 0, 500, std::string("nosuchvoice"), "No such voice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] { engine_->set_speaker_override(c.id, c.start, c.end, c.voice); }),
              c.error);
  }
  // The range covers the first line (0 to 2000) and ends before the second (3000 to 5000), which
  // therefore stays without a speaker. The refused cases above left no speaker behind, so there is
  // exactly one view.
  const auto views = engine_->set_speaker_override(id, 0, 2000, ada);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].name, "Ada");
  EXPECT_TRUE(views[0].user_set);
  EXPECT_EQ(views[0].segments, 1);  // the stretch assigned, though the speaker has no voiceprint
  const auto events = engine_->store()->transcript(id);
  EXPECT_EQ(events[0].speaker, views[0].idx);
  EXPECT_FALSE(events[1].speaker);
  EXPECT_TRUE(eventually([&] { return speakers_events() == std::vector<std::string>{id}; }));
}

}  // namespace
}  // namespace zc_engine::testing
