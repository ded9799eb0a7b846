/*
 * Tests the rows that describe a recording's speakers and the voice turns stored beside them. A
 * speaker is known by recording and index, and transcript events refer to it by that index as
 * their label. Renumbering, merging and a new diarization therefore have to change rows and labels
 * together, and the tests check both sides after each call.
 */
#include "voices_fixture.hpp"

namespace zc_store::testing {
namespace {

using Speakers = VoicesTest;

TEST_F(Speakers, RowsRoundTripIncludingPlaceholdersWithoutEmbeddings) {
  const auto rec = new_recording();
  const auto p = store_->create_voice_profile("P");
  // These fractions are exact in binary floating point, so the rows can be compared with == after
  // a trip through the database.
  const voices::SpeakerRow real{rec, 2, "ecapa", {0.5f, -1.25f}, 4, 9000, p, 0.625f, true};
  const voices::SpeakerRow placeholder{rec, 1, "", {}, 0, 0, std::nullopt, std::nullopt, true};
  store_->save_speaker(real);
  store_->save_speaker(placeholder);
  // The rows were saved in the opposite order; they come back by index.
  EXPECT_EQ(store_->session_speakers(rec), (std::vector<voices::SpeakerRow>{placeholder, real}));
  auto changed = real;
  changed.speech_ms = 12000;
  changed.score = std::nullopt;
  // Saving under an existing index updates that row, and an empty score clears the stored one.
  store_->save_speaker(changed);
  EXPECT_EQ(store_->session_speakers(rec).at(1), changed);
  EXPECT_EQ(store_->sessions_with_voice(p), std::vector<std::string>{rec});
  EXPECT_TRUE(store_->sessions_with_voice("other").empty());
}

TEST_F(Speakers, SpeakersWithAModelComeByRecordingThenIndex) {
  const auto a = new_recording();
  const auto b = new_recording();
  store_->save_speaker(speaker(b, 2));
  store_->save_speaker(speaker(a, 3));
  store_->save_speaker(speaker(b, 1));
  auto other = speaker(a, 1);
  other.model = "other";
  store_->save_speaker(other);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& s : store_->speakers_with_model("ecapa")) got.emplace_back(s.session_id, s.idx);
  std::vector<std::pair<std::string, std::int64_t>> want{{a, 3}, {b, 1}, {b, 2}};
  // Which of the two recording ids sorts first is not known here, so the expected pairs are sorted
  // the same way: by id, then by index.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// New numbers follow the start of each speaker's first final event. Speaker 5 starts at 1000 and
// becomes 1, and speaker 2 starts at 3000 and becomes 2. Its partial at 500 doesn't count, and
// speaker 3 has only a partial, so it comes last despite starting at 100.
TEST_F(Speakers, RenumberingFollowsFirstFinalSpeechThroughNegativeIndexes) {
  const auto rec = new_recording();
  const auto other = new_recording();
  store_->save_speaker(speaker(rec, 2));
  store_->save_speaker(speaker(rec, 5));
  store_->save_speaker(speaker(rec, 3));  // only unfinished speech: numbered last
  store_->save_speaker(speaker(other, 5));
  const auto e5 = labelled(rec, 1000, 2000, 5);
  const auto e2 = labelled(rec, 3000, 4000, 2);
  const auto e2_partial = labelled(rec, 500, 900, 2, "partial");  // earlier, but not final
  const auto e3 = labelled(rec, 100, 400, 3, "partial");
  const auto e7 = labelled(rec, 5000, 6000, 7);  // no such speaker
  const auto e_other = labelled(other, 0, 100, 5);

  store_->renumber_speakers(rec);

  // The index is what changes, so each row is recognised by its sum, which speaker() derives from
  // the original index.
  std::vector<std::pair<std::int64_t, std::vector<float>>> got;
  for (const auto& s : store_->session_speakers(rec)) got.emplace_back(s.idx, s.sum);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::vector<float>>>{
                     {1, vec(5)}, {2, vec(2)}, {3, vec(3)}}));
  EXPECT_EQ(label_of(e5), 1);
  EXPECT_EQ(label_of(e2), 2);
  EXPECT_EQ(label_of(e2_partial), 2);
  EXPECT_EQ(label_of(e3), 3);
  // A label that points to no speaker is cleared, since it could otherwise come to mean one of the
  // renumbered rows.
  EXPECT_EQ(label_of(e7), std::nullopt);
  EXPECT_EQ(label_of(e_other), 5);
  EXPECT_EQ(store_->session_speakers(other).at(0).idx, 5);
}

// Speakers 1 and 2 trade places, so moving either one straight to its new index would hit the row
// still there.
TEST_F(Speakers, RenumberingSwapsTwoSpeakersWithoutAKeyClash) {
  const auto rec = new_recording();
  store_->save_speaker(speaker(rec, 1));
  store_->save_speaker(speaker(rec, 2));
  const auto later = labelled(rec, 5000, 6000, 1);
  const auto first = labelled(rec, 0, 1000, 2);
  store_->renumber_speakers(rec);
  const auto speakers = store_->session_speakers(rec);
  ASSERT_EQ(speakers.size(), 2u);
  EXPECT_EQ(speakers[0].sum, vec(2));
  EXPECT_EQ(speakers[1].sum, vec(1));
  EXPECT_EQ(label_of(first), 1);
  EXPECT_EQ(label_of(later), 2);
}

TEST_F(Speakers, RenumberingSpeakersAlreadyInOrderWritesNothing) {
  const auto rec = new_recording();
  store_->save_speaker(speaker(rec, 1));
  store_->save_speaker(speaker(rec, 2));
  labelled(rec, 0, 1000, 1);
  labelled(rec, 2000, 3000, 2);
  const auto e = labelled(rec, 4000, 5000, 9);
  const auto empty = new_recording();
  // total_changes() takes in each row written, so even an update that stores the same value would
  // show.
  const auto before = total_changes();
  store_->renumber_speakers(rec);
  store_->renumber_speakers(empty);
  EXPECT_EQ(total_changes(), before);
  // With the speakers already in order nothing is written, so this label without a speaker stays,
  // unlike label 7 in the test above.
  EXPECT_EQ(label_of(e), 9);
}

TEST_F(Speakers, MergingFoldsOneSpeakerIntoAnother) {
  const auto rec = new_recording();
  store_->save_speaker(speaker(rec, 1));
  store_->save_speaker(speaker(rec, 2));
  store_->save_speaker(speaker(rec, 3));
  const auto a = labelled(rec, 0, 1000, 3);
  const auto b = labelled(rec, 1000, 2000, 3, "partial");
  const auto c = labelled(rec, 2000, 3000, 2);
  // The caller works out the merged row. The store saves it as given under index 1, drops speaker
  // 3 and moves that speaker's labels, those of partial events included.
  voices::SpeakerRow kept{rec, 1, "ecapa", vec(8), 7, 4000, std::nullopt, std::nullopt, false};
  store_->merge_speaker(kept, 3);
  EXPECT_EQ(store_->session_speakers(rec),
            (std::vector<voices::SpeakerRow>{kept, speaker(rec, 2)}));
  EXPECT_EQ(label_of(a), 1);
  EXPECT_EQ(label_of(b), 1);
  EXPECT_EQ(label_of(c), 2);
}

TEST_F(Speakers, ANewDiarizationReplacesSpeakersAndTheNamedLabels) {
  const auto rec = new_recording();
  store_->save_speaker(speaker(rec, 1));
  store_->save_speaker(speaker(rec, 2));
  const auto a = labelled(rec, 0, 1000, 1);
  const auto b = labelled(rec, 1000, 2000, 2);
  const auto c = labelled(rec, 2000, 3000, 2);
  // The speaker list is replaced as a whole, but labels change just for the events named. An empty
  // label clears b, an unknown event id is no error, and c keeps label 2 although that speaker is
  // gone.
  store_->replace_diarization(rec, {speaker(rec, 4)}, {{a, 4}, {b, std::nullopt}, {"missing", 4}});
  ASSERT_EQ(store_->session_speakers(rec).size(), 1u);
  EXPECT_EQ(store_->session_speakers(rec)[0].idx, 4);
  EXPECT_EQ(label_of(a), 4);
  EXPECT_EQ(label_of(b), std::nullopt);
  EXPECT_EQ(label_of(c), 2);
}

TEST_F(Speakers, SavingTurnsReplacesThoseOverlappingTheRange) {
  const auto rec = new_recording();
  store_->save_voice_turns(rec, 0, 10000,
                           {{9000, 9500, "ecapa", vec(1)}, {1000, 3000, "ecapa", vec(2)}});
  store_->save_voice_turns(rec, 19000, 21000,
                           {{19500, 21000, "ecapa", vec(3)}, {20000, 21000, "ecapa", vec(4)}});
  // Removes the turn 19500-21000, which reaches into this range, though an earlier call saved it.
  // The turn that starts exactly at 20000 stays, as touching the end is no overlap.
  store_->save_voice_turns(rec, 10000, 20000, {{12000, 15000, "ecapa", vec(5)}});
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const auto& t : store_->voice_turns(rec)) spans.emplace_back(t.start_ms, t.end_ms);
  EXPECT_EQ(spans, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {1000, 3000}, {9000, 9500}, {12000, 15000}, {20000, 21000}}));
  EXPECT_EQ(store_->voice_turns(rec).at(2), (voices::VoiceTurn{12000, 15000, "ecapa", vec(5)}));

  // Two turns with one start fail the whole call, the deletion included.
  EXPECT_THROW(store_->save_voice_turns(rec, 0, 30000,
                                        {{100, 200, "ecapa", vec(6)}, {100, 300, "ecapa", vec(7)}}),
               SqliteError);
  // The range 0-30000 covers all four stored turns, so without the rollback none of them would be
  // left.
  EXPECT_EQ(store_->voice_turns(rec).size(), 4u);

  store_->clear_voice_turns(rec);
  EXPECT_TRUE(store_->voice_turns(rec).empty());
}

}  // namespace
}  // namespace zc_store::testing
