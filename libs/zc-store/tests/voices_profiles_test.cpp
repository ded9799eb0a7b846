/*
 * Checks how the store keeps voice profiles: listing, name lookup, renaming, deletion, merging and
 * enrolment. The tests set up rows through store_ and the fixture's helpers, then read the result
 * back through the store's getters and through raw SQL counts, which also reach the origin and
 * override tables. Refusals are compared by their message text. One test holds the store's lock on
 * a second thread to show that a check runs before the lock is taken.
 */
#include <future>
#include <thread>

#include "voices_fixture.hpp"

namespace zc_store::testing {
namespace {

using VoiceProfiles = VoicesTest;

// Catches only zc_core::Error, so any other exception escapes and fails the test. The fixed text
// for a normal return can't match an expected message, so a refusal that never came shows up as a
// plain mismatch.
std::string profiles_message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const zc_core::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(VoiceProfiles, ListIsOrderedByNameIgnoringCaseWithSampleAndRecordingCounts) {
  // Created before Alice, so insertion order can't produce the expected list.
  const auto bob = store_->create_voice_profile("bob");
  const auto alice = store_->create_voice_profile("Alice");
  store_->create_voice_profile("carol");
  const auto r1 = new_recording();
  const auto r2 = new_recording();
  // Alice's three samples span two models and one has no recording; the sample count takes them
  // together.
  store_->add_voice_sample(alice, "ecapa", vec(1), r1, false);
  store_->add_voice_sample(alice, "other-model", vec(2), r2, false);
  store_->add_voice_sample(alice, "ecapa", vec(3), std::nullopt, true);
  // Two speakers of one recording count it once.
  store_->save_speaker(speaker(r1, 1, alice));
  store_->save_speaker(speaker(r1, 2, alice));
  store_->save_speaker(speaker(r2, 1, alice));
  store_->save_speaker(speaker(r2, 2, bob));

  const auto list = store_->voice_profiles();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Alice");
  EXPECT_EQ(list[1].name, "bob");
  EXPECT_EQ(list[2].name, "carol");
  EXPECT_EQ(list[0].samples, 3);
  EXPECT_EQ(list[0].recordings, 2);
  EXPECT_EQ(list[1].samples, 0);
  // Bob has no samples but speaks in r2, so the recording count comes from saved speakers, not
  // from samples.
  EXPECT_EQ(list[1].recordings, 1);
  // 24 characters is the length of a UTC stamp with milliseconds, such as
  // 2000-01-01T00:00:00.000Z.
  EXPECT_EQ(list[0].created_at.size(), 24u);

  EXPECT_EQ(store_->voice_profile(alice), list[0]);
  EXPECT_EQ(store_->voice_profile("missing"), std::nullopt);
}

TEST_F(VoiceProfiles, LookupByNameIgnoresCaseAndSurroundingSpaces) {
  const auto alice = store_->create_voice_profile(" Alice ");
  EXPECT_EQ(store_->voice_profile_by_name("alice"), alice);
  EXPECT_EQ(store_->voice_profile_by_name("  ALICE"), alice);
  EXPECT_EQ(store_->voice_profile_by_name("Alicia"), std::nullopt);
  // Only spaces around the name are ignored; one inside it makes a different name.
  EXPECT_EQ(store_->voice_profile_by_name("Al ice"), std::nullopt);
}

TEST_F(VoiceProfiles, RenameTakesTheNameAsTheUsersAndReportsUnknownIds) {
  const auto rec = new_recording();
  const auto id = store_->create_automatic_voice(rec, 0, "ecapa", vec(1), 0, 2000);
  EXPECT_TRUE(store_->is_automatic_voice(id));
  // Backdated because creation and renaming can fall in the same millisecond, which would make the
  // strict comparison below fail by chance. Stamps of this fixed width sort as text in time order.
  exec("UPDATE voice_profiles SET updated_at = '2000-01-01T00:00:00.000Z'");
  EXPECT_TRUE(store_->rename_voice_profile(id, "Dana"));
  const auto row = *store_->voice_profile(id);
  EXPECT_EQ(row.name, "Dana");
  EXPECT_GT(row.updated_at, "2000-01-01T00:00:00.000Z");
  EXPECT_FALSE(store_->is_automatic_voice(id));
  // An unknown id is reported by the return value here, whereas a merge throws for it.
  EXPECT_FALSE(store_->rename_voice_profile("missing", "X"));
  EXPECT_FALSE(store_->is_automatic_voice("missing"));
}

TEST_F(VoiceProfiles, DeleteRemovesSamplesClipsAndAssignmentsAndLeavesSpeakersUnnamed) {
  const auto rec = new_recording();
  // The automatic path gives this voice a sample, a clip and an origin row in one call, so the
  // deletion has something to clear in those tables.
  const auto gone = store_->create_automatic_voice(rec, 500, "ecapa", vec(1), 500, 2500);
  const auto kept = store_->create_voice_profile("Kept");
  store_->add_voice_sample(kept, "ecapa", vec(2), rec, false);
  store_->save_speaker(speaker(rec, 1, gone, 0.8f, true));
  store_->save_speaker(speaker(rec, 2, kept, 0.9f, true));
  store_->set_speaker_override(rec, 0, 1000, gone);
  store_->set_speaker_override(rec, 1000, 2000, kept);

  EXPECT_TRUE(store_->delete_voice_profile(gone));
  EXPECT_FALSE(store_->delete_voice_profile(gone));

  EXPECT_EQ(store_->voice_profile(gone), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples WHERE profile_id = ?1", gone), 0);
  EXPECT_EQ(count("SELECT count(*) FROM voice_clips WHERE profile_id = ?1", gone), 0);
  EXPECT_EQ(count("SELECT count(*) FROM speaker_overrides"), 1);
  // The origin row outlives its voice with a null profile. It records that this speech was already
  // learned, which keeps a deleted voice from being created again.
  EXPECT_EQ(count("SELECT count(*) FROM auto_voice_origins WHERE profile_id IS NULL"), 1);
  const auto speakers = store_->session_speakers(rec);
  ASSERT_EQ(speakers.size(), 2u);
  // The speaker row stays because it describes the recording. It loses the profile, the score and
  // the user's mark, but keeps its summed vector.
  EXPECT_EQ(speakers[0].profile_id, std::nullopt);
  EXPECT_EQ(speakers[0].score, std::nullopt);
  EXPECT_FALSE(speakers[0].user_set);
  EXPECT_EQ(speakers[0].sum, vec(1));
  EXPECT_EQ(speakers[1].profile_id, kept);
  EXPECT_EQ(speakers[1].score, 0.9f);
  EXPECT_EQ(sample_ids(kept).size(), 1u);
}

TEST_F(VoiceProfiles, MergeMovesEverythingToTheKeptVoice) {
  const auto r1 = new_recording();
  const auto r2 = new_recording();
  const auto keep = store_->create_voice_profile("Keep");
  const auto absorbed = store_->create_automatic_voice(r1, 100, "ecapa", vec(1), 100, 1100);
  store_->add_voice_sample(keep, "ecapa", vec(2), r2, true);
  store_->save_speaker(speaker(r1, 1, absorbed, 0.7f));
  store_->set_speaker_override(r2, 0, 500, absorbed);
  // A marker no real stamp can equal: if the merge wrote updated_at, the check below would see it.
  exec("UPDATE voice_profiles SET updated_at = 'before'");

  store_->merge_voice_profiles(keep, absorbed);

  EXPECT_EQ(store_->voice_profile(absorbed), std::nullopt);
  const auto row = *store_->voice_profile(keep);
  EXPECT_EQ(row.name, "Keep");
  EXPECT_EQ(row.updated_at, "before");
  // One sample of its own plus the absorbed one. The recording count is 1 because only r1 has a
  // saved speaker; r2 holds just a sample and an override.
  EXPECT_EQ(row.samples, 2);
  EXPECT_EQ(row.recordings, 1);
  EXPECT_FALSE(store_->is_automatic_voice(keep));
  for (const char* table : {"voice_samples", "voice_clips", "session_speakers", "speaker_overrides",
                            "auto_voice_origins"}) {
    // SQL can't bind a table name, so it is spliced in from the fixed list and only the id is a
    // parameter.
    const std::string sql = std::string("SELECT count(*) FROM ") + table + " WHERE profile_id = ?1";
    EXPECT_EQ(count(sql.c_str(), absorbed), 0) << table;
    EXPECT_GE(count(sql.c_str(), keep), 1) << table;
  }
  // The origin now names the kept voice, so the same speech finds it.
  EXPECT_EQ(store_->create_automatic_voice(r1, 100, "ecapa", vec(9), 0, 1), keep);
}

TEST_F(VoiceProfiles, MergeRefusalsChangeNothing) {
  const auto a = store_->create_voice_profile("A");
  store_->add_voice_sample(a, "ecapa", vec(1), std::nullopt, false);
  EXPECT_EQ(profiles_message_of([&] { store_->merge_voice_profiles(a, "missing"); }),
            "No such voice");
  EXPECT_EQ(profiles_message_of([&] { store_->merge_voice_profiles("missing", a); }),
            "No such voice");
  EXPECT_EQ(sample_ids(a).size(), 1u);
  EXPECT_EQ(store_->voice_profiles().size(), 1u);

  // Merging a voice with itself is refused without waiting for the store's lock.
  std::promise<void> release;
  // Set from inside the lock, so the merge starts only once the lock is really held.
  std::promise<void> holding;
  std::thread holder([&] {
    store_->locked([&](Connection&) {
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  // The async policy forces a separate thread; a deferred task would not run during wait_for and
  // would never report ready.
  auto merge = std::async(std::launch::async, [&] {
    return profiles_message_of([&] { store_->merge_voice_profiles(a, a); });
  });
  // The time limit turns a merge that waits for the lock into a failed check instead of a hang.
  const bool finished = merge.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Must come before the join and before merge.get(): the holder waits for it, and so would a
  // merge blocked on the lock.
  release.set_value();
  holder.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(merge.get(), "Choose two different voices");
}

TEST_F(VoiceProfiles, EnrolmentResolvesTheProfileOrRefuses) {
  const auto rec = new_recording();
  const auto alice = store_->create_voice_profile("Alice");
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> profile_id;
    std::string error;  // empty: succeeds
  };
  // With a profile id the name is ignored, so "Renamed?" leaves Alice's name alone. Without one
  // the name must be new: "ALICE" clashes because case is ignored, while "  Alice" makes a second
  // profile that keeps its leading spaces.
  const std::vector<Case> cases{
      {std::string("ALICE"), std::nullopt, "That voice name is already in use"},
      {std::nullopt, std::nullopt, "Enter a name"},
      {std::string("New"), std::string("missing"), "No such voice"},
      {std::string("Renamed?"), alice, ""},
      {std::string("  Alice"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto before = store_->voice_profiles().size();
    const auto enrol = [&] {
      return store_->add_enrollment(c.name, c.profile_id, "ecapa", vec(1), clip(rec), false);
    };
    if (!c.error.empty()) {
      EXPECT_EQ(profiles_message_of([&] { enrol(); }), c.error);
      // A refused enrolment must not leave a new, empty profile behind.
      EXPECT_EQ(store_->voice_profiles().size(), before);
      continue;
    }
    const auto id = enrol();
    if (c.profile_id) {
      EXPECT_EQ(id, *c.profile_id);
      EXPECT_EQ(store_->voice_profile(id)->name, "Alice");
    } else {
      EXPECT_EQ(store_->voice_profile(id)->name, *c.name);
      EXPECT_FALSE(store_->is_automatic_voice(id));
    }
  }
  // Two of the five cases succeed, and each adds one sample and one clip.
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM voice_clips"), 2);
}

TEST_F(VoiceProfiles, EnrolmentStoresAPinnedSampleSharingItsClipsId) {
  const auto rec = new_recording();
  const auto c = clip(rec, 1500, 4500, false);
  const auto id =
      store_->add_enrollment(std::string("Eve"), std::nullopt, "ecapa", vec(7), c, false);
  const auto clips = store_->voice_clips(id);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0], (voices::VoiceClip{c.id, id, rec, 1500, 4500, false}));
  // The shared id is what ties a sample to its clip; there is no separate link to compare.
  EXPECT_EQ(sample_ids(id), std::vector<std::string>{c.id});
  EXPECT_EQ(count("SELECT pinned FROM voice_samples WHERE id = ?1", c.id), 1);
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples WHERE session_id = ?1", rec), 1);
  const auto samples = store_->voice_samples("ecapa");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].profile_name, "Eve");
  EXPECT_EQ(samples[0].vector, vec(7));
}

TEST_F(VoiceProfiles, EnrolmentWithReplaceRemovesEveryEarlierSampleAndClip) {
  const auto rec = new_recording();
  const auto id =
      store_->add_enrollment(std::string("Eve"), std::nullopt, "ecapa", vec(1), clip(rec), false);
  // Together with the first enrolment this covers a pinned sample with a clip, an unpinned one
  // with a clip and a pinned one without, so replacing is shown to spare none of them.
  store_->add_recognized_voice_sample(id, new_recording(), {0, 2000, "ecapa", vec(2)});
  store_->add_voice_sample(id, "ecapa", vec(3), std::nullopt, true);
  ASSERT_EQ(sample_ids(id).size(), 3u);
  const auto c = clip(std::nullopt, 0, 1000, true);
  store_->add_enrollment(std::nullopt, id, "ecapa", vec(4), c, true);
  EXPECT_EQ(sample_ids(id), std::vector<std::string>{c.id});
  EXPECT_EQ(clip_ids(id), std::vector<std::string>{c.id});
}

}  // namespace
}  // namespace zc_store::testing
