#include "store_fixture.hpp"

namespace zc_store::testing {
namespace {

using Failures = StoreTest;

TEST_F(Failures, RepeatedFailureCountsAttemptsAndGrowsTheEnd) {
  const auto id = new_recording();
  store_->add_asr_failure(id, 60000, 90000, "live", "E1");
  const auto first = store_->failure_ranges(id, false).at(0);
  store_->add_asr_failure(id, 60000, 95000, "live", "E2");
  store_->add_asr_failure(id, 60000, 70000, "live", "E3");
  store_->add_asr_failure(id, 60000, 90000, "backfill", "B");
  const auto all = store_->failure_ranges(id, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (AsrFailure{id, 60000, 95000, "live", 3, "E3", first.created_at}));
  EXPECT_EQ(all[1].pass, "backfill");
  store_->delete_asr_failure(id, 60000, "live");
  store_->delete_asr_failure(id, 1, "live");
  EXPECT_EQ(store_->failure_ranges(id, false).size(), 1u);
}

TEST_F(Failures, ErrorTextIsCutToThreeHundredCharacters) {
  const auto id = new_recording();
  std::string error;
  for (int i = 0; i < 500; ++i) error += "é";  // two bytes each
  store_->add_asr_failure(id, 0, 1, "live", error);
  EXPECT_EQ(*store_->failure_ranges(id, false).at(0).last_error, error.substr(0, 600));
  store_->add_asr_failure(id, 5, 6, "live", std::string(1000, 'x'));
  EXPECT_EQ(store_->failure_ranges(id, false).at(1).last_error->size(), 300u);
}

TEST_F(Failures, ArchivedRangesAndRecoverySummary) {
  const auto id = new_recording();
  store_->add_segment(id, 0, 0, 10000, "/0", 1, "h");
  store_->add_segment(id, 1, 10000, 20000, "/1", 1, "h");
  store_->add_asr_failure(id, 5000, 15000, "live", "covered by two segments");
  store_->add_asr_failure(id, 15000, 25000, "live", "reaches past the archive");
  const auto archived = store_->archived_asr_failures(id);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].start_ms, 5000);

  EXPECT_EQ(store_->asr_recovery_summary(id).at(id), (AsrFailureCounts{2, 20000, 0}));
  store_->set_status(id, "stopped", std::nullopt);
  EXPECT_EQ(store_->asr_recovery_summary(std::nullopt).at(id), (AsrFailureCounts{2, 20000, 1}));

  // Entries of a recording that no longer exists are invisible.
  store_->add_asr_failure("gone", 0, 10, "live", "e");
  EXPECT_EQ(store_->failure_ranges(std::nullopt, false).size(), 2u);
  EXPECT_EQ(store_->asr_recovery_summary(std::nullopt).count("gone"), 0u);
}

TEST_F(Failures, ArchivedMeansCoveredBySegmentsWhereverTheRangeFalls) {
  // Segments 0..10 s and 10..20 s, a gap, then 30..40 s; a second recording has none.
  const auto id = new_recording();
  const auto bare = new_recording();
  store_->add_segment(id, 0, 0, 10000, "/0", 1, "h");
  store_->add_segment(id, 1, 10000, 20000, "/1", 1, "h");
  store_->add_segment(id, 2, 30000, 40000, "/2", 1, "h");
  struct Case {
    const std::string* recording;
    std::int64_t start, end;
    bool archived;
  };
  // Added alternating between the recordings, so that a read switches recording row by row.
  const Case cases[] = {
      {&id, 0, 10000, true},       // exactly one segment
      {&bare, 0, 1000, false},     // no segments at all
      {&id, 5000, 15000, true},    // across two adjacent segments
      {&bare, 2000, 2000, true},   // empty range: nothing to cover
      {&id, 15000, 25000, false},  // runs into the gap
      {&id, 20000, 30000, false},  // the gap itself
      {&id, 29000, 31000, false},  // straddles the gap's end
      {&id, 31000, 39000, true},   // inside the last segment
      {&id, 35000, 45000, false},  // past the last segment
      {&id, 40000, 41000, false},  // after the archive
  };
  for (const auto& c : cases) store_->add_asr_failure(*c.recording, c.start, c.end, "live", "e");
  std::vector<AsrFailure> expected;
  for (const auto& entry : store_->failure_ranges(std::nullopt, false))
    for (const auto& c : cases)
      if (entry.session_id == *c.recording && entry.start_ms == c.start && c.archived)
        expected.push_back(entry);
  EXPECT_EQ(store_->archived_asr_failures(std::nullopt), expected);
  EXPECT_EQ(store_->archived_asr_failures(bare).size(), 1u);
  // Passing over one recording leaves the other's entries as they were.
  auto others = expected;
  std::erase_if(others, [&](const AsrFailure& e) { return e.session_id == id; });
  EXPECT_EQ(store_->archived_asr_failures(std::nullopt,
                                          [&](std::string_view session) { return session == id; }),
            others);
  // The summary's rule agrees: every range that is not archived is lost once the recording ends.
  store_->set_status(id, "stopped", std::nullopt);
  EXPECT_EQ(store_->asr_recovery_summary(id).at(id).unrecoverable, 5);
}

TEST_F(Failures, EntriesOfEqualTimeAndStartComeInTheOrderTheyWereQueued) {
  const auto a = new_recording();
  const auto b = new_recording();
  // Queued against the order of every other column: later recording, longer range, pass name.
  const std::string later = std::max(a, b), earlier = std::min(a, b);
  store_->add_asr_failure(later, 0, 900, "live", "1");
  store_->add_asr_failure(earlier, 0, 800, "live", "2");
  store_->add_asr_failure(earlier, 0, 700, "backfill", "3");
  store_->add_asr_failure(earlier, 5, 6, "live", "4");
  store_->locked([](Connection& c) {
    c.exec("UPDATE asr_failures SET created_at = '2026-01-01T00:00:00.000Z'");
  });
  const auto errors = [](const std::vector<AsrFailure>& entries) {
    std::string out;
    for (const auto& e : entries) out += *e.last_error;
    return out;
  };
  EXPECT_EQ(errors(store_->failure_ranges(std::nullopt, false)), "1234");
  EXPECT_EQ(errors(store_->failure_ranges(earlier, false)), "234");
}

TEST_F(Failures, SpentTodayCountsOnlyTheCurrentUtcDay) {
  const auto id = new_recording();
  store_->add_usage(id, "asr", "minutes", 1.5, 0.25);
  store_->add_usage(std::nullopt, "llm", "tokens", 1000, 0.5);
  // Written just before the last midnight (UTC): not today's.
  store_->locked([](Connection& c) {
    c.exec(
        "INSERT INTO usage_ledger VALUES ('old', NULL, 'llm', 'tokens', 1, 100, "
        "strftime('%Y-%m-%dT23:59:59.999Z', 'now', '-1 day'))");
    // And one at the next midnight: not today's either.
    c.exec(
        "INSERT INTO usage_ledger VALUES ('next', NULL, 'llm', 'tokens', 1, 100, "
        "strftime('%Y-%m-%dT00:00:00.000Z', 'now', '+1 day'))");
  });
  EXPECT_DOUBLE_EQ(store_->spent_today(), 0.75);
  EXPECT_EQ(count("SELECT count(*) FROM usage_ledger WHERE session_id = ?1", id), 1);
  // Usage added after a read counts at once.
  store_->add_usage(id, "asr", "minutes", 1, 0.5);
  EXPECT_DOUBLE_EQ(store_->spent_today(), 1.25);
}

}  // namespace
}  // namespace zc_store::testing
