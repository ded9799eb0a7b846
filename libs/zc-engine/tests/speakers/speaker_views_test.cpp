// A recording's speakers as the user sees them, and linking them again after the voices changed.
#include <gtest/gtest.h>

#include "speaker_harness.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/speakers.hpp"

namespace zc_engine::testing {
namespace {

using zc_store::voices::SpeakerRow;

const std::vector<float> kViewA{1, 0, 0};
const std::vector<float> kViewB{0, 1, 0};
const std::vector<float> kNearA{0.8f, 0.6f, 0};  // scores 0.8 against kViewA

class SpeakerViews : public SpeakerTest {
 protected:
  SpeakerRow row(const std::string& id, std::int64_t idx, std::vector<float> sum,
                 std::optional<std::string> profile = std::nullopt, bool user_set = false) {
    return {id, idx, "scripted", std::move(sum), 1, 1000, std::move(profile), std::nullopt,
            user_set};
  }
  void save(const std::vector<SpeakerRow>& rows) {
    for (const auto& r : rows) engine_->store()->save_speaker(r);
  }
  std::vector<std::optional<std::string>> links(const std::string& id) {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : engine_->store()->session_speakers(id)) out.push_back(r.profile_id);
    return out;
  }
};

TEST_F(SpeakerViews, ShowNamesAndSuggestions) {
  start_scripted({}, false);
  const auto alice = enrol("Alice", kViewA);
  const auto id = new_recording();
  save({row(id, 1, kNearA), row(id, 2, kNearA, std::nullopt, true), row(id, 3, kViewB, "gone"),
        row(id, 4, kViewB), row(id, 5, kViewA, alice, true)});
  const auto views = engine_->speakers(id);
  ASSERT_EQ(views.size(), 5u);
  ASSERT_TRUE(views[0].suggestion);
  EXPECT_EQ(views[0].suggestion->profile_id, alice);
  EXPECT_EQ(views[0].suggestion->name, "Alice");
  EXPECT_FLOAT_EQ(views[0].suggestion->score, 0.8f);
  EXPECT_EQ(views[1].suggestion, std::nullopt);  // the user chose "no voice"
  EXPECT_EQ(views[2].profile_id, "gone");
  EXPECT_EQ(views[2].name, std::nullopt);
  EXPECT_EQ(views[3].suggestion, std::nullopt);  // nothing close enough
  EXPECT_EQ(views[4].name, "Alice");
  EXPECT_TRUE(views[4].user_set);

  // A running recording shows its live speakers, not the stored ones.
  {
    std::lock_guard lock(engine_->voice_state().sessions_mu);
    engine_->voice_state().session_voices[id].clusters = {speakers::cluster_of(row(id, 7, kViewB))};
  }
  ASSERT_EQ(engine_->speakers(id).size(), 1u);
  EXPECT_EQ(engine_->speakers(id)[0].idx, 7);
}

// "segments" is the number of stretches of the current transcript given to the speaker, for a
// placeholder made by an assignment (no voiceprints) and a speaker with many alike, stored or
// live; a revised stretch counts once, under its current speaker.
TEST_F(SpeakerViews, SegmentsCountTheSpeakersStretchesOfTheTranscript) {
  start_scripted({}, false);
  const auto id = new_recording();
  SpeakerRow placeholder{id, 2, "", {}, 0, 0, std::nullopt, std::nullopt, true};
  SpeakerRow voiced = row(id, 1, kViewA);
  voiced.n = 7;
  save({voiced, placeholder});
  const auto said = [&](const std::string& event, std::int64_t start,
                        std::optional<std::int64_t> speaker, std::int64_t revision = 1,
                        std::optional<std::string> supersedes = std::nullopt) {
    zc_core::TranscriptEvent e;
    e.id = event;
    e.session_id = id;
    e.start_ms = start;
    e.end_ms = start + 900;
    e.revision = revision;
    e.state = revision == 1 ? "final" : "corrected";
    e.text = "words";
    e.engine = "test";
    e.speaker = speaker;
    e.supersedes = std::move(supersedes);
    engine_->store()->insert_transcript(e, "live");
  };
  said("e1", 0, 1);
  said("e2", 1000, 2);
  said("e3", 2000, 2);
  said("e4", 3000, std::nullopt);
  said("e5", 4000, 1);
  said("e5b", 4000, 2, 2, "e5");  // the stretch given to speaker 2 afterwards

  auto counts = [&] {
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& v : engine_->speakers(id)) out[v.idx] = v.segments;
    return out;
  };
  EXPECT_EQ(counts(), (std::map<std::int64_t, std::int64_t>{{1, 1}, {2, 3}}));
  {
    std::lock_guard lock(engine_->voice_state().sessions_mu);
    engine_->voice_state().session_voices[id].clusters = {speakers::cluster_of(voiced),
                                                          speakers::cluster_of(placeholder)};
  }
  EXPECT_EQ(counts(), (std::map<std::int64_t, std::int64_t>{{1, 1}, {2, 3}}));
}

TEST_F(SpeakerViews, VoiceListIsByNameIgnoringCaseWithCounts) {
  start_scripted({}, false);
  const auto bob = enrol("bob", kViewB);
  const auto alice = enrol("Alice", kViewA);
  engine_->store()->add_voice_sample(alice, "scripted", kNearA, std::nullopt, true);
  const auto carol = enrol("Carol", kViewB);
  const auto id = new_recording();
  save({row(id, 1, kViewA, alice, true), row(id, 2, kNearA, alice)});

  const auto list = engine_->voices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, alice);
  EXPECT_EQ(list[0].samples, 2);
  EXPECT_EQ(list[0].recordings, 1);  // two speakers of one recording
  EXPECT_EQ(list[1].id, bob);
  EXPECT_EQ(list[1].recordings, 0);
  EXPECT_EQ(list[2].id, carol);
}

TEST_F(SpeakerViews, RematchGivesEachVoiceToOneSpeakerOfAFinishedRecording) {
  start_scripted({}, false);
  const auto finished = new_recording();
  const auto named = new_recording();
  const auto live = new_recording();
  save({row(finished, 1, kNearA), row(finished, 2, kViewA)});
  save({row(named, 1, kViewA), row(named, 2, kNearA)});
  {
    std::lock_guard lock(engine_->voice_state().sessions_mu);
    engine_->voice_state().session_voices[live].clusters = {
        speakers::cluster_of(row(live, 1, kViewA)), speakers::cluster_of(row(live, 2, kNearA))};
  }
  const auto alice = enrol("Alice", kViewA);
  // In the second recording the user gave Alice to speaker 2 (a placeholder without voiceprint
  // would hold it as well).
  engine_->store()->save_speaker(row(named, 2, kNearA, alice, true));

  engine_->rematch_all();
  EXPECT_EQ(links(finished), (std::vector<std::optional<std::string>>{std::nullopt, alice}));
  EXPECT_EQ(engine_->store()->session_speakers(finished)[1].score, 1.0f);
  EXPECT_EQ(links(named), (std::vector<std::optional<std::string>>{std::nullopt, alice}));
  // Live speakers are provisional: each follows its best voice.
  {
    std::lock_guard lock(engine_->voice_state().sessions_mu);
    for (const auto& c : engine_->voice_state().session_voices[live].clusters)
      EXPECT_EQ(c.profile_id, alice);
  }
  ASSERT_TRUE(eventually([&] { return speaker_events(live).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return speaker_events(finished).size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(speaker_events(named).empty());  // nothing changed there

  // Deleting the voice and matching again unlinks the automatic speakers, not the user's choice.
  engine_->store()->delete_voice_profile(alice);
  engine_->forget_profiles();
  engine_->rematch_all();
  EXPECT_EQ(links(finished), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(SpeakerViews, RematchWithoutAModelChangesNothing) {
  start_scripted({}, false);
  const auto id = new_recording();
  save({row(id, 1, kViewA)});
  enrol("Alice", kViewA);
  engine_->set_embedder(nullptr);
  engine_->rematch_all();
  EXPECT_EQ(links(id), (std::vector<std::optional<std::string>>{std::nullopt}));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(speaker_events(id).empty());
}

}  // namespace
}  // namespace zc_engine::testing
