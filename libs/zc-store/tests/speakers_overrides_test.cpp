/*
 * Tests how a voice assigned to a time range reaches the transcript. set_speaker_override saves
 * the range with a voice or with none, and apply_speaker_overrides then relabels the events it
 * covers, using a fitting speaker of the recording or adding a placeholder row. The tests
 * therefore apply after each save, and again after clustering or renumbering has rewritten the
 * labels, before they read them back.
 */
#include "voices_fixture.hpp"

namespace zc_store::testing {
namespace {

using SpeakerOverrides = VoicesTest;

TEST_F(SpeakerOverrides, AnEventMovesWhenTheRangeCoversAtLeastHalfOfIt) {
  const auto rec = new_recording();
  const auto p = store_->create_voice_profile("P");
  struct Case {
    std::int64_t event_start, event_end, range_start, range_end;
    bool moves;
  };
  // Half of 1001 ms is 500.5, so the first two cases lie on either side of the limit; halving in
  // whole numbers would give 500 and wrongly move the second event.
  const std::vector<Case> cases{
      {0, 1001, 500, 5000, true},    // 501 of 1001 ms
      {0, 1001, 501, 5000, false},   // 500 of 1001 ms
      {0, 1000, 400, 5000, true},    // 60 %
      {0, 1000, -5000, 499, false},  // 49.9 %
      {0, 1000, 1000, 5000, false},  // touching only
      {200, 300, 0, 1000, true},     // inside
  };
  for (const auto& c : cases) {
    // The shift keeps all times positive, as the range starting at -5000 becomes 95000. Overlaps
    // stay the same because event and range move together.
    const auto e = labelled(rec, c.event_start + 100000, c.event_end + 100000, std::nullopt);
    store_->set_speaker_override(rec, c.range_start + 100000, c.range_end + 100000, p);
    store_->apply_speaker_overrides(rec);
    EXPECT_EQ(label_of(e).has_value(), c.moves)
        << c.event_start << "-" << c.event_end << " by " << c.range_start << "-" << c.range_end;
    // The cases share one recording and nearly the same times, so an override left over would also
    // catch the next event.
    exec("DELETE FROM speaker_overrides");
    exec("DELETE FROM transcript_events");
    exec("DELETE FROM session_speakers");
  }
}

TEST_F(SpeakerOverrides, UnknownVoiceIsRefused) {
  const auto rec = new_recording();
  try {
    store_->set_speaker_override(rec, 0, 1000, std::string("missing"));
    FAIL();
  } catch (const zc_core::Error& e) {
    // The refusal has its own message rather than SQLite's foreign key text, and the count below
    // shows that no range was saved.
    EXPECT_STREQ(e.what(), "No such voice");
  }
  EXPECT_EQ(count("SELECT count(*) FROM speaker_overrides"), 0);
}

TEST_F(SpeakerOverrides, TheLaterSavedOverrideWinsWhereTwoOverlap) {
  const auto rec = new_recording();
  const auto ann = store_->create_voice_profile("Ann");
  const auto bob = store_->create_voice_profile("Bob");
  const auto early = labelled(rec, 0, 1000, std::nullopt);
  // This event lies fully inside both ranges, 0-3000 and 2000-5000, so coverage can't decide
  // between them and the order of saving does.
  const auto overlap = labelled(rec, 2000, 3000, std::nullopt);
  const auto late = labelled(rec, 4000, 5000, std::nullopt);
  store_->set_speaker_override(rec, 0, 3000, ann);
  store_->set_speaker_override(rec, 2000, 5000, bob);
  store_->apply_speaker_overrides(rec);

  // Follows the event's label to the speaker row with that index and returns its voice, or nothing
  // if either is missing.
  const auto voice_of = [&](const std::string& event) -> std::optional<std::string> {
    const auto idx = label_of(event);
    for (const auto& s : store_->session_speakers(rec))
      if (idx && s.idx == *idx) return s.profile_id;
    return std::nullopt;
  };
  EXPECT_EQ(voice_of(early), ann);
  EXPECT_EQ(voice_of(overlap), bob);
  EXPECT_EQ(voice_of(late), bob);
  // Speakers made by an assignment have no embedding behind them: an empty model and sum mark them
  // as placeholders.
  for (const auto& s : store_->session_speakers(rec)) {
    EXPECT_EQ(s.model, "");
    EXPECT_TRUE(s.user_set);
    EXPECT_EQ(s.score, std::nullopt);
    EXPECT_TRUE(s.sum.empty());
  }

  // Saving Ann's range again makes it the newer one.
  store_->set_speaker_override(rec, 0, 3000, ann);
  store_->apply_speaker_overrides(rec);
  EXPECT_EQ(voice_of(overlap), ann);
  EXPECT_EQ(voice_of(late), bob);
  // Saving the same range again replaced its row, so there are two and not three.
  EXPECT_EQ(count("SELECT count(*) FROM speaker_overrides"), 2);
}

TEST_F(SpeakerOverrides, AnAnonymousAssignmentMakesAPlaceholderThatGoesWithItsSpeech) {
  const auto rec = new_recording();
  store_->save_speaker(speaker(rec, 1));
  const auto e = labelled(rec, 0, 1000, 1);
  const auto unfinished = labelled(rec, 5000, 6000, std::nullopt, "partial");
  store_->set_speaker_override(rec, 0, 1000, std::nullopt);
  store_->apply_speaker_overrides(rec);
  // Index 1 is taken by the clustered speaker, so the placeholder gets the next one.
  ASSERT_EQ(label_of(e), 2);
  const auto placeholder = store_->session_speakers(rec).at(1);
  EXPECT_EQ(placeholder,
            (voices::SpeakerRow{rec, 2, "", {}, 0, 0, std::nullopt, std::nullopt, true}));

  // An assignment that only catches unfinished speech leaves no placeholder behind.
  store_->set_speaker_override(rec, 5000, 6000, store_->create_voice_profile("P"));
  store_->apply_speaker_overrides(rec);
  // The partial event does get label 3, but the count stays at two: speaker 1 and the earlier
  // placeholder.
  EXPECT_EQ(label_of(unfinished), 3);
  EXPECT_EQ(store_->session_speakers(rec).size(), 2u);

  // Once no final speech carries the placeholder's index, it goes.
  exec("UPDATE transcript_events SET state = 'retracted'");
  store_->apply_speaker_overrides(rec);
  // Speaker 1 has no final speech left either, yet its row stays because it has a model; the
  // cleanup concerns placeholders.
  EXPECT_EQ(store_->session_speakers(rec).size(), 1u);
}

TEST_F(SpeakerOverrides, AssignmentsSurviveANewClustering) {
  const auto rec = new_recording();
  const auto ann = store_->create_voice_profile("Ann");
  store_->save_speaker(speaker(rec, 1));
  store_->save_speaker(speaker(rec, 2));
  const auto a = labelled(rec, 0, 1000, 1);
  const auto b = labelled(rec, 1000, 2000, 2);
  const auto c = labelled(rec, 2000, 3000, 1);
  // Covers all of b but just 100 of the 1000 ms of a and of c, so only b moves.
  store_->set_speaker_override(rec, 900, 2100, ann);
  store_->apply_speaker_overrides(rec);
  ASSERT_EQ(label_of(b), 3);
  EXPECT_EQ(store_->session_speakers(rec).at(2).profile_id, ann);

  // The user names the real speaker as Ann: later applications reuse that speaker.
  auto named = speaker(rec, 2, ann, std::nullopt, true);
  store_->save_speaker(named);
  store_->apply_speaker_overrides(rec);

  // The end-of-recording clustering rebuilds speakers and labels from scratch.
  store_->replace_diarization(rec, {speaker(rec, 1), speaker(rec, 2, ann, std::nullopt, true)},
                              {{a, 1}, {b, 1}, {c, 2}});
  // The clustering put b with a under speaker 1. The saved range still covers b and moves it to
  // speaker 2, which carries Ann's voice, so no new placeholder is needed.
  store_->apply_speaker_overrides(rec);
  EXPECT_EQ(label_of(a), 1);
  EXPECT_EQ(label_of(b), 2);  // the user-set speaker of Ann that speaks in the range
  EXPECT_EQ(label_of(c), 2);  // left as clustered
  EXPECT_EQ(store_->session_speakers(rec).size(), 2u);

  store_->renumber_speakers(rec);
  store_->apply_speaker_overrides(rec);
  const auto speakers = store_->session_speakers(rec);
  ASSERT_EQ(speakers.size(), 2u);
  // After renumbering, indexes run from 1 without gaps, so label n is found at position n - 1.
  EXPECT_EQ(speakers[static_cast<std::size_t>(*label_of(b) - 1)].profile_id, ann);
}

}  // namespace
}  // namespace zc_store::testing
