// The speech of a whole archive found one segment at a time: the same chunks as one chunker over
// the whole audio, speech across segment boundaries included.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "../src/retry/archive_speech.hpp"
#include "road_fixture.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_vad/chunker.hpp"

namespace zc_engine::testing {
namespace {

TEST(ArchiveSpeech, SegmentBySegmentGivesTheChunksOfTheWholeAudio) {
  constexpr std::size_t kRate = 16000;
  // A sentence about every 10 s; two of them start just before the 60 s and 120 s segment ends.
  const std::vector<double> starts = {1, 10, 20, 30, 40, 50, 58.8, 70, 80, 90, 100, 110, 118.8, 130};
  std::vector<float> audio(150 * kRate, 0.0f);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const auto& s = spoken(kRate)[k % kSentences.size()].samples;
    std::copy(s.begin(), s.end(), audio.begin() + static_cast<std::ptrdiff_t>(starts[k] * kRate));
  }
  zc_test::TempDir dir{"zc-archive-speech"};
  std::vector<zc_recorder::SegmentInfo> segments;
  zc_recorder::SegmentWriter writer(dir.path() / "rec", 0, 0, {16000, 16});
  for (auto& s : writer.push(audio)) segments.push_back(std::move(s));
  if (auto last = writer.finish()) segments.push_back(*last);
  ASSERT_EQ(segments.size(), 3u);

  const auto vad = zc_core::config::Config{}.vad;
  const auto whole = zc_recorder::read_range(std::span(segments), 0, segments.back().end_ms);
  std::vector<std::pair<std::int64_t, std::int64_t>> expected, found;
  for (const auto& c : zc_vad::chunk_all_with_config(whole, 0, vad))
    expected.emplace_back(static_cast<std::int64_t>(c.start_ms), static_cast<std::int64_t>(c.end_ms));
  for (const auto& r : retry::archive_speech(segments, vad)) found.emplace_back(r.start_ms, r.end_ms);
  ASSERT_GE(expected.size(), starts.size());
  EXPECT_EQ(found, expected);
  // Speech runs across both segment ends.
  for (const std::int64_t edge : {60000, 120000}) {
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const auto& c) {
      return c.first < edge && c.second > edge;
    })) << edge;
  }
}

}  // namespace
}  // namespace zc_engine::testing
