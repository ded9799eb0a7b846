/*
 * Checks the life of voice samples and their clips: adding, trimming to twenty per profile,
 * learning from recordings, discarding, recovering and detaching clips, and rolling back on
 * failure. Vectors built from distinct numbers act as labels, so a test can tell which sample
 * survived and in what order. A clip carries the id of its sample, which lets the tests compare
 * the two tables directly. Several tests rely on insertion order to decide which sample is oldest.
 */
#include "voices_fixture.hpp"

namespace zc_store::testing {
namespace {

using VoiceSamples = VoicesTest;

TEST_F(VoiceSamples, TrimmingKeepsTheNewestTwentyUnpinnedSamples) {
  const auto p = store_->create_voice_profile("P");
  // Adding samples must replace this marker, unlike a merge, which leaves the stamp alone.
  exec("UPDATE voice_profiles SET updated_at = 'before'");
  for (int i = 0; i < 25; ++i) {
    const auto orphaned = store_->add_voice_sample(p, "ecapa", vec(float(i)), std::nullopt, false);
    // These samples have no clips, so trimming has nothing to hand back even once the limit is
    // passed.
    EXPECT_TRUE(orphaned.empty());
  }
  const auto samples = store_->voice_samples("ecapa");
  ASSERT_EQ(samples.size(), 20u);
  // Of the vectors 0 to 24 the first five are trimmed, so position 0 holds 5 and position 19 holds
  // 24.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(samples[i].vector, vec(float(i + 5))) << i;
  EXPECT_NE(store_->voice_profile(p)->updated_at, "before");
}

TEST_F(VoiceSamples, TrimmingDropsTheOldestUnpinnedSampleAndHandsBackItsLocalClip) {
  const auto p = store_->create_voice_profile("P");
  const auto r1 = new_recording();
  const auto r2 = new_recording();
  store_->add_recognized_voice_sample(p, r1, {0, 2000, "ecapa", vec(1)});
  store_->add_recognized_voice_sample(p, r2, {0, 2000, "ecapa", vec(2)});
  store_->detach_voice_clips(r1);  // r1's clip is now a file of its own
  const auto oldest = sample_ids(p).at(0);
  const auto next = sample_ids(p).at(1);
  // Eighteen pinned enrolments plus the two recognised samples make exactly twenty, so nothing is
  // trimmed yet and the next addition must push one out.
  for (int i = 0; i < 18; ++i)
    store_->add_enrollment(std::nullopt, p, "ecapa", vec(10), clip(std::nullopt), false);
  ASSERT_EQ(sample_ids(p).size(), 20u);

  const auto orphaned = store_->add_voice_sample(p, "ecapa", vec(3), std::nullopt, false);

  ASSERT_EQ(orphaned.size(), 1u);
  // The clip comes back because it is a local file. Its row is already gone from the store, so
  // this return value is the caller's last record of which file belonged to the removed sample.
  EXPECT_EQ(orphaned[0], (voices::VoiceClip{oldest, p, std::nullopt, 0, 2000, true}));
  const auto ids = sample_ids(p);
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), oldest), 0);
  // The other unpinned sample survives: one addition past the limit removes one sample, and the
  // older goes first.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), next), 1);
  const auto clips = clip_ids(p);
  EXPECT_EQ(clips.size(), 19u);  // 18 enrolment clips and the one of r2
  EXPECT_EQ(std::count(clips.begin(), clips.end(), oldest), 0);
}

TEST_F(VoiceSamples, PinnedSamplesWinOverANewUnpinnedOneAndTheOldestPinnedGoesPastTwenty) {
  const auto p = store_->create_voice_profile("P");
  for (int i = 0; i < 20; ++i)
    store_->add_enrollment(std::nullopt, p, "ecapa", vec(float(i)), clip(std::nullopt), false);
  const auto pinned = sample_ids(p);
  EXPECT_TRUE(store_->add_voice_sample(p, "ecapa", vec(99), std::nullopt, false).empty());
  // With twenty pinned samples the new unpinned one is itself the one trimmed, so the call
  // succeeds but changes nothing in the list.
  EXPECT_EQ(sample_ids(p), pinned);

  store_->add_voice_sample(p, "ecapa", vec(100), std::nullopt, true);
  const auto ids = sample_ids(p);
  ASSERT_EQ(ids.size(), 20u);
  // A pinned addition makes 21 pinned samples with no unpinned one to give up, so the oldest
  // pinned sample goes and the second becomes the first.
  EXPECT_EQ(ids.front(), pinned[1]);
  // The enrolment clip of the removed sample lived in no recording and was not a file: it is gone,
  // and it is not handed back.
  EXPECT_EQ(clip_ids(p).size(), 19u);
}

TEST_F(VoiceSamples, ASampleFromARecordingReplacesTheProfilesEarlierOneFromIt) {
  const auto p = store_->create_voice_profile("P");
  const auto rec = new_recording();
  store_->add_voice_sample(p, "ecapa", vec(1), rec, false);
  store_->add_voice_sample(p, "ecapa", vec(2), rec, false);
  store_->add_voice_sample(p, "ecapa", vec(3), std::nullopt, false);
  store_->add_voice_sample(p, "ecapa", vec(4), std::nullopt, false);
  const auto samples = store_->voice_samples("ecapa");
  // The second sample from the recording replaces the first, while the two without a recording
  // don't replace each other: vectors 2, 3 and 4 remain.
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].vector, vec(2));
}

TEST_F(VoiceSamples, RecognisedSampleIsWrittenOncePerRecording) {
  const auto p = store_->create_voice_profile("P");
  const auto rec = new_recording();
  const auto first = store_->add_recognized_voice_sample(p, rec, {4000, 9000, "ecapa", vec(1)});
  // An engaged but empty result means the sample was written and no clip was orphaned. The empty
  // optional below means the recording had already given this profile a sample and nothing was
  // written.
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(store_->add_recognized_voice_sample(p, rec, {12000, 15000, "ecapa", vec(2)}),
            std::nullopt);
  const auto ids = sample_ids(p);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(count("SELECT pinned FROM voice_samples"), 0);
  // The first range still stands: here the earlier sample wins, whereas add_voice_sample lets the
  // later one replace it.
  EXPECT_EQ(store_->voice_clips_from_session(rec),
            (std::vector<voices::VoiceClip>{{ids[0], p, rec, 4000, 9000, false}}));
}

TEST_F(VoiceSamples, AutomaticVoicesAreNumberedPastOriginsAndTakenNames) {
  const auto rec = new_recording();
  const auto v1 = store_->create_automatic_voice(rec, 0, "ecapa", vec(1), 0, 1500);
  const auto v2 = store_->create_automatic_voice(rec, 5000, "ecapa", vec(2), 5000, 7000);
  EXPECT_EQ(store_->voice_profile(v1)->name, "Voice 1");
  EXPECT_EQ(store_->voice_profile(v2)->name, "Voice 2");
  // Names the user chose block automatic numbers whatever their case, so 3 and 4 are skipped and
  // the next automatic voice is number 5.
  store_->create_voice_profile("voice 3");
  store_->create_voice_profile("VOICE 4");

  const auto changes = total_changes();
  // Recording and origin position identify the speech. The different vector and clip range passed
  // here are ignored, and the existing voice is returned.
  EXPECT_EQ(store_->create_automatic_voice(rec, 5000, "ecapa", vec(9), 0, 1), v2);
  EXPECT_EQ(total_changes(), changes);  // the same origin writes nothing

  const auto v5 = store_->create_automatic_voice(rec, 9000, "ecapa", vec(3), 9000, 9500);
  EXPECT_EQ(store_->voice_profile(v5)->name, "Voice 5");
  EXPECT_TRUE(store_->is_automatic_voice(v5));
  const auto ids = sample_ids(v5);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(store_->voice_clips(v5),
            (std::vector<voices::VoiceClip>{{ids[0], v5, rec, 9000, 9500, false}}));
  EXPECT_EQ(count("SELECT pinned FROM voice_samples WHERE id = ?1", ids[0]), 0);

  // A renamed or deleted automatic voice keeps its number taken.
  store_->rename_voice_profile(v1, "Ann");
  // By now the names "Voice 1" and "Voice 2" are both free, yet the next voice becomes number 6,
  // because the origin rows still count.
  EXPECT_TRUE(store_->delete_voice_profile(v2));
  const auto v6 = store_->create_automatic_voice(rec, 12000, "ecapa", vec(4), 0, 1);
  EXPECT_EQ(store_->voice_profile(v6)->name, "Voice 6");
  // The user deleted the voice of that origin: it is not learned again.
  const auto before = total_changes();
  // The origin row remains without a profile, so this call creates no voice and, as the change
  // counter shows, writes no row.
  EXPECT_EQ(store_->create_automatic_voice(rec, 5000, "ecapa", vec(5), 0, 1), "");
  EXPECT_EQ(total_changes(), before);
  EXPECT_EQ(store_->voice_profiles().size(), 5u);  // Ann, voice 3, VOICE 4, Voice 5, Voice 6
}

TEST_F(VoiceSamples, RemovingARecordingsSamplesTakesTheirClipsAlong) {
  const auto p = store_->create_voice_profile("P");
  const auto other = store_->create_voice_profile("Other");
  const auto rec = new_recording();
  store_->add_recognized_voice_sample(p, rec, {0, 1000, "ecapa", vec(1)});
  store_->add_recognized_voice_sample(other, rec, {0, 1000, "ecapa", vec(2)});
  store_->add_voice_sample(p, "ecapa", vec(3), std::nullopt, true);
  // Removal is limited to one profile and one recording: the sample of p without a recording
  // stays, and so does what the other profile learned from the same recording.
  store_->remove_voice_samples(p, rec);
  EXPECT_EQ(sample_ids(p).size(), 1u);
  EXPECT_TRUE(clip_ids(p).empty());
  EXPECT_EQ(sample_ids(other).size(), 1u);
  EXPECT_EQ(clip_ids(other).size(), 1u);
}

TEST_F(VoiceSamples, DiscardRemovesWhatARecordingTaughtButKeepsVoicesUsedElsewhere) {
  const auto rec = new_recording();
  const auto elsewhere = new_recording();
  const auto learned = store_->create_automatic_voice(rec, 0, "ecapa", vec(1), 0, 1000);
  const auto shared = store_->create_automatic_voice(rec, 4000, "ecapa", vec(2), 4000, 5000);
  const auto named = store_->create_voice_profile("Named");
  store_->add_recognized_voice_sample(named, rec, {0, 1000, "ecapa", vec(3)});
  store_->add_voice_sample(named, "ecapa", vec(4), elsewhere, false);
  // This speaker in another recording is all that separates the shared voice from the learned one,
  // and it is enough to keep the voice alive.
  store_->save_speaker(speaker(elsewhere, 1, shared, 0.9f));
  store_->save_speaker(speaker(rec, 1, learned, 0.9f));

  store_->discard_voice_samples(rec);

  EXPECT_EQ(store_->voice_profile(learned), std::nullopt);
  ASSERT_TRUE(store_->voice_profile(shared));
  // The voice stays but its only sample came from the discarded recording, so it is left with
  // none.
  EXPECT_EQ(store_->voice_profile(shared)->samples, 0);
  EXPECT_EQ(store_->voice_profile(named)->samples, 1);
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples WHERE session_id = ?1", rec), 0);
  EXPECT_EQ(count("SELECT count(*) FROM voice_clips WHERE session_id = ?1", rec), 0);
  // Nothing keeps naming the deleted voice.
  EXPECT_EQ(store_->session_speakers(rec).at(0).profile_id, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM auto_voice_origins WHERE profile_id = ?1", learned), 0);
}

TEST_F(VoiceSamples, ClipsAreRecoveredFromTheLongestFinalUtteranceCappedAtTwentySeconds) {
  const auto rec = new_recording();
  const auto p = store_->create_voice_profile("P");
  const auto q = store_->create_voice_profile("Q");
  const auto r = store_->create_voice_profile("R");
  // Recovery needs this mapping: an utterance carries only a speaker number, and the saved speaker
  // leads from there to the profile whose sample lacks a clip.
  store_->save_speaker(speaker(rec, 1, p));
  store_->save_speaker(speaker(rec, 2, q));
  store_->save_speaker(speaker(rec, 3, r));
  labelled(rec, 0, 5000, 1);
  // The longest usable utterance for speaker 1. Capped at 20 s from its start, it gives the clip
  // 10000 to 30000.
  labelled(rec, 10000, 55000, 1, "corrected");  // 45 s
  labelled(rec, 60000, 160000, 1, "partial");   // longer, but not final
  // Too short to yield a clip, so Q's sample stays without one.
  labelled(rec, 200000, 200999, 2);             // 999 ms
  labelled(rec, 300000, 302000, 3);
  store_->add_voice_sample(p, "ecapa", vec(1), rec, false);
  store_->add_voice_sample(q, "ecapa", vec(2), rec, false);
  // R's sample already has its clip: it keeps it.
  store_->add_recognized_voice_sample(r, rec, {1, 2, "ecapa", vec(3)});

  store_->recover_voice_clips(rec);

  EXPECT_EQ(store_->voice_clips(p),
            (std::vector<voices::VoiceClip>{{sample_ids(p).at(0), p, rec, 10000, 30000, false}}));
  EXPECT_TRUE(store_->voice_clips(q).empty());
  EXPECT_EQ(store_->voice_clips(r).at(0).start_ms, 1);
}

TEST_F(VoiceSamples, DetachedClipsLeaveTheRecordingAndDeletingAClipIsQuiet) {
  const auto rec = new_recording();
  const auto p = store_->create_voice_profile("P");
  store_->add_recognized_voice_sample(p, rec, {100, 900, "ecapa", vec(1)});
  ASSERT_EQ(store_->voice_clips_from_session(rec).size(), 1u);
  store_->detach_voice_clips(rec);
  EXPECT_TRUE(store_->voice_clips_from_session(rec).empty());
  const auto clips = store_->voice_clips(p);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].session_id, std::nullopt);
  EXPECT_TRUE(clips[0].local_file);
  EXPECT_EQ(clips[0].start_ms, 100);
  // Deleting the same clip twice shows that an id no longer present is accepted without an error.
  store_->delete_voice_clip(clips[0].id);
  store_->delete_voice_clip(clips[0].id);
  EXPECT_TRUE(store_->voice_clips(p).empty());
}

TEST_F(VoiceSamples, SamplesOfOneModelComeByProfileThenAge) {
  const auto a = store_->create_voice_profile("A");
  const auto b = store_->create_voice_profile("B");
  store_->add_voice_sample(b, "ecapa", vec(1), std::nullopt, false);
  store_->add_voice_sample(a, "ecapa", vec(2), std::nullopt, false);
  store_->add_voice_sample(a, "other", vec(3), std::nullopt, false);
  store_->add_voice_sample(a, "ecapa", vec(4), std::nullopt, false);
  // Backdates the newest row, so ordering by stamp and ordering by insertion give different
  // results and only the first passes.
  exec(
      "UPDATE voice_samples SET created_at = '2020' WHERE rowid = (SELECT max(rowid) FROM "
      "voice_samples)");
  const auto rows = store_->voice_samples("ecapa");
  ASSERT_EQ(rows.size(), 3u);
  // The tests can't know which id sorts first, so the smaller one is worked out here and both
  // outcomes are handled.
  const auto first = std::min(a, b);
  EXPECT_EQ(rows[0].profile_id, first);
  if (first == a) {
    EXPECT_EQ(rows[0].vector, vec(4));  // older by its stamp
    EXPECT_EQ(rows[1].vector, vec(2));
    EXPECT_EQ(rows[2].profile_name, "B");
  } else {
    // Profile b comes first with its single sample, so the backdated sample of a moves to position
    // 1.
    EXPECT_EQ(rows[1].vector, vec(4));
  }
  EXPECT_EQ(store_->voice_samples("none").size(), 0u);
}

TEST_F(VoiceSamples, AFailingStepRollsTheWholeOperationBack) {
  const auto p = store_->create_voice_profile("P");
  store_->add_voice_sample(p, "ecapa", vec(1), std::nullopt, false);
  // ABORT undoes only the failing insert, not the earlier statements of the same transaction.
  // Anything the operation had already written therefore disappears only if the store rolls the
  // whole transaction back.
  exec(
      "CREATE TRIGGER fail_clip BEFORE INSERT ON voice_clips BEGIN SELECT RAISE(ABORT, 'no'); END");
  const auto rec = new_recording();
  EXPECT_THROW(store_->add_recognized_voice_sample(p, rec, {0, 1, "ecapa", vec(2)}), SqliteError);
  EXPECT_THROW(store_->create_automatic_voice(rec, 0, "ecapa", vec(3), 0, 1), SqliteError);
  EXPECT_EQ(sample_ids(p).size(), 1u);
  // Only P remains: the automatic voice that failed at its clip leaves neither a profile nor, as
  // checked next, an origin that would mark the speech as already learned.
  EXPECT_EQ(store_->voice_profiles().size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM auto_voice_origins"), 0);
}

}  // namespace
}  // namespace zc_store::testing
