/*
 * Checks the rows that hang on a recording's time axis: audio segments, gaps, media marks and
 * markers. Each test writes through the store in an awkward order or with repeated keys, then
 * reads back to pin down which write wins and how rows are sorted. Some also fix the exact JSON
 * form of a row.
 */
#include "store_fixture.hpp"
#include "zc_core/json.hpp"

namespace zc_store::testing {
namespace {

using Timeline = StoreTest;

TEST_F(Timeline, SegmentsAreReplacedBySeqAndAudioNeverShrinks) {
  const auto id = new_recording();
  store_->add_segment(id, 3, 20000, 30000, "/a/3.flac", 30, "h3");
  store_->add_segment(id, 1, 0, 10000, "/a/1.flac", 10, "h1");
  store_->add_segment(id, 3, 20000, 30000, "/b/3.flac", 31, "h3b");
  // Segment 1 is written again last and ends at 10000, yet audio_ms must stay at the 30000 reached
  // by segment 3.
  store_->add_segment(id, 1, 0, 10000, "/b/1.flac", 11, "h1b");
  EXPECT_EQ(store_->segments(id),
            (std::vector<Segment>{{1, 0, 10000, "/b/1.flac", 11, "h1b"},
                                  {3, 20000, 30000, "/b/3.flac", 31, "h3b"}}));
  EXPECT_EQ(store_->session(id)->audio_ms, 30000);
}

TEST_F(Timeline, FailedIndexingStoresNothing) {
  const auto id = new_recording();
  // Makes the update of audio_ms fail, so the segment row must be undone together with it;
  // otherwise a segment would exist that the recording's length does not cover.
  exec("CREATE TEMP TRIGGER no_update BEFORE UPDATE OF audio_ms ON capture_sessions "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(store_->add_segment(id, 0, 0, 1000, "/a/0.flac", 1, "h"), SqliteError);
  EXPECT_TRUE(store_->segments(id).empty());
  EXPECT_EQ(store_->session(id)->audio_ms, 0);
}

TEST_F(Timeline, GapsKeepTheFirstEndPerStartAndCause) {
  const auto id = new_recording();
  store_->add_gap(id, 100, 200, "ws_gap");
  // Same start and cause as the gap before it, so its end of 900 is dropped and 200 stays. Another
  // cause at the same start is a separate gap, and such ties sort by cause.
  store_->add_gap(id, 100, 900, "ws_gap");
  store_->add_gap(id, 100, 300, "backpressure");
  store_->add_gap(id, 50, 60, "ws_gap");
  EXPECT_EQ(store_->gaps(id), (std::vector<Gap>{{50, 60, "ws_gap"},
                                                {100, 300, "backpressure"},
                                                {100, 200, "ws_gap"}}));
  EXPECT_EQ(zc_core::json::to_compact(store_->gaps(id)[0]),
            R"({"start_ms":50,"end_ms":60,"cause":"ws_gap"})");
}

// Between marks, media time is the mark's position plus elapsed time times its rate. At 20000 that
// is 10000 + 20000 * 1.5 = 40000. The mark at 60000 has its first flag set and holds still at
// 100000, and the one at 90000 has no position, so it yields none until the next mark. At 120003
// the sum 5000 + 3 * 0.5 loses its fraction and gives 5001. Times before the first mark have no
// answer.
TEST_F(Timeline, MediaTimeFollowsTheLastMark) {
  const auto id = new_recording();
  store_->add_media_mark(id, MediaMark{0, 10000, false, false, 1.5, std::nullopt});
  store_->add_media_mark(id, MediaMark{60000, 100000, true, false, 1.0, std::string("youtube:x")});
  store_->add_media_mark(id, MediaMark{90000, std::nullopt, false, true, 1.0, std::nullopt});
  store_->add_media_mark(id, MediaMark{120000, 5000, false, false, 0.5, std::nullopt});
  struct Case {
    std::int64_t at;
    std::optional<std::int64_t> media;
  };
  for (const auto& c : std::vector<Case>{{-1, std::nullopt},
                                         {0, 10000},
                                         {20000, 40000},
                                         {70000, 100000},
                                         {90000, std::nullopt},
                                         {119999, std::nullopt},
                                         {120003, 5001}})
    EXPECT_EQ(store_->media_time_at(id, c.at), c.media) << c.at;
  EXPECT_EQ(store_->media_time_at("other", 5), std::nullopt);
}

TEST_F(Timeline, MarkersReadBackInTimeOrderWithNullLabel) {
  const auto id = new_recording();
  const auto late = store_->add_marker(id, 5000, std::string("Question"));
  const auto early = store_->add_marker(id, 1000, std::nullopt);
  store_->add_marker("any-id-at-all", 1, std::nullopt);  // markers carry no reference
  const auto markers = store_->markers(id);
  EXPECT_EQ(markers, (std::vector<Marker>{{early, 1000, std::nullopt}, {late, 5000, "Question"}}));
  EXPECT_EQ(zc_core::json::to_compact(markers[0]),
            R"({"id":")" + early + R"(","at_ms":1000,"label":null})");
}

}  // namespace
}  // namespace zc_store::testing
