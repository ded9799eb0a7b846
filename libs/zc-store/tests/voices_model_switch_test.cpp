/*
 * Checks that switching the voice model replaces every sample's vector and the stored manifest
 * together or not at all. The caller passes the new vectors paired with sample ids, and the store
 * compares them with the samples it holds at that moment. Tests cover a switch without samples, a
 * complete one, and failures before and during the updates, after which the old state must be
 * intact.
 */
#include "voices_fixture.hpp"

namespace zc_store::testing {
namespace {

using VoiceModelSwitch = VoicesTest;

using Pairs = std::vector<std::pair<std::string, std::vector<float>>>;

// Turns the outcome into text so a test can compare it in one line; a call that succeeds gives
// "(no error)". Exceptions that are not a zc_core::Error pass through.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const zc_core::Error& e) {
    return e.what();
  }
  return "(no error)";
}

class VoiceModelSwitchWithSamples : public VoicesTest {
 protected:
  void SetUp() override {
    p_ = store_->create_voice_profile("P");
    for (int i = 0; i < 3; ++i)
      store_->add_voice_sample(p_, "old", vec(float(i)), std::nullopt, i == 0);
    ids_ = sample_ids(p_);
    // Switches to the same model with the same vectors, just to store a manifest. Failed switches
    // then have an earlier value that must survive.
    store_->switch_voice_model(std::string(R"({"id":"old"})"), "old",
                               {{ids_[0], vec(0)}, {ids_[1], vec(1)}, {ids_[2], vec(2)}});
  }
  // The stored samples and manifest are exactly as before the failed switch.
  void expect_unchanged() {
    EXPECT_EQ(store_->voice_samples("new").size(), 0u);
    const auto rows = store_->voice_samples("old");
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i].vector, vec(float(i)));
    EXPECT_EQ(store_->active_voice_model(), R"({"id":"old"})");
  }
  std::string p_;
  std::vector<std::string> ids_;
};

// With no samples stored, an empty list is a full match and the switch goes through. Passing no
// manifest clears the stored one.
TEST_F(VoiceModelSwitch, WithoutSamplesOnlyTheManifestChanges) {
  EXPECT_EQ(store_->active_voice_model(), std::nullopt);
  store_->switch_voice_model(std::string("m1"), "new", {});
  EXPECT_EQ(store_->active_voice_model(), "m1");
  store_->switch_voice_model(std::string("m2"), "new", {});
  EXPECT_EQ(store_->active_voice_model(), "m2");
  store_->switch_voice_model(std::nullopt, "new", {});
  EXPECT_EQ(store_->active_voice_model(), std::nullopt);
}

TEST_F(VoiceModelSwitchWithSamples, SwapsEveryVectorAndKeepsTheRestOfEachSample) {
  const auto before = count("SELECT count(*) FROM voice_samples WHERE pinned = 1");
  // The pairs are out of order on purpose: vectors must be matched by id, not by position. They
  // also grow from 4 to 8 values, so the length may change with the model.
  store_->switch_voice_model(std::string("m-new"), "new",
                             {{ids_[2], vec(20, 8)}, {ids_[0], vec(0, 8)}, {ids_[1], vec(10, 8)}});
  EXPECT_TRUE(store_->voice_samples("old").empty());
  const auto rows = store_->voice_samples("new");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].vector, vec(0, 8));
  EXPECT_EQ(rows[2].vector, vec(20, 8));
  // Same ids in the same row order: the samples were updated in place, not deleted and added
  // again.
  EXPECT_EQ(sample_ids(p_), ids_);
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples WHERE pinned = 1"), before);
  EXPECT_EQ(store_->active_voice_model(), "m-new");
}

TEST_F(VoiceModelSwitchWithSamples, RefusesACountThatNoLongerMatches) {
  EXPECT_EQ(
      message_of([&] {
        // Two vectors for three samples. Accepting them would leave one sample on the old model.
        store_->switch_voice_model(std::string("m"), "new", {{ids_[0], vec(5)}, {ids_[1], vec(6)}});
      }),
      "Some voice samples need to be recorded again");
  expect_unchanged();
}

TEST_F(VoiceModelSwitchWithSamples, FailingMidwayLeavesEveryVectorAndTheManifest) {
  // One sample deleted and another added while the vectors were prepared: the counts agree and
  // the switch fails at the deleted id, after two updates went through.
  store_->locked([&](Connection& c) {
    c.prepare("DELETE FROM voice_samples WHERE id = ?1").bind(1, ids_[2]).run();
  });
  store_->add_voice_sample(p_, "old", vec(2), std::nullopt, false);
  // sample_ids sorts by rowid, so the last entry is the sample just added.
  const auto fresh = sample_ids(p_).back();
  EXPECT_EQ(message_of([&] {
              store_->switch_voice_model(std::string("m"), "new",
                                         {{ids_[0], vec(5)}, {ids_[1], vec(6)}, {ids_[2], vec(7)}});
            }),
            "Voice samples changed while preparing the model");
  EXPECT_EQ(store_->voice_samples("new").size(), 0u);
  EXPECT_EQ(store_->voice_samples("old").size(), 3u);
  // The first sample had already been given vec(5) when the switch failed, so reading vec(0) shows
  // that the update was undone.
  EXPECT_EQ(store_->voice_samples("old")[0].vector, vec(0));
  EXPECT_EQ(store_->active_voice_model(), R"({"id":"old"})");

  // A SQLite failure in the middle of the updates rolls back the same way.
  store_->locked([&](Connection& c) {
    c.prepare("DELETE FROM voice_samples WHERE id = ?1").bind(1, fresh).run();
  });
  store_->add_voice_sample(p_, "old", vec(2), std::nullopt, false);
  // Rereading the ids makes all three valid again, so the trigger below is the only thing that can
  // stop the switch.
  ids_ = sample_ids(p_);
  // The condition is evaluated before each row changes. The first two updates see 0 and 1 samples
  // on the new model and pass; the third sees 2 and is aborted.
  exec(
      "CREATE TEMP TRIGGER fail_third BEFORE UPDATE ON voice_samples "
      "WHEN (SELECT count(*) FROM voice_samples WHERE model = 'new') = 2 "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  try {
    store_->switch_voice_model(std::string("m"), "new",
                               {{ids_[0], vec(5)}, {ids_[1], vec(6)}, {ids_[2], vec(7)}});
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "disk trouble");
  }
  expect_unchanged();
}

}  // namespace
}  // namespace zc_store::testing
