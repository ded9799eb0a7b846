/*
 * Writes archives with SegmentWriter and checks that time ranges read back as exactly the samples
 * put in. The shared fixture holds 130 s of 16 kHz audio, which the writer splits into segments of
 * 60, 60 and 10 s. Expected samples are computed from the input through quantised(), not from the
 * files. Other tests damage files or edit the segment list to show which segments a read opens and
 * when it must fail.
 */
#include "zc_recorder/archive_reader.hpp"

#include <fstream>

#include "archive_fixture.hpp"
#include "zc_audio/resampler.hpp"
#include "zc_recorder/segment_writer.hpp"

namespace {

using namespace archive_test;
using zc_recorder::read_archive;
using zc_recorder::read_range;
using zc_recorder::SegmentInfo;
using zc_recorder::SegmentWriter;

// Writes `seconds` of the test signal in `format` and returns all segments.
std::vector<SegmentInfo> write_archive(const fs::path& dir, zc_core::RecordingFormat format,
                                       const std::vector<float>& audio) {
  SegmentWriter w(dir, 0, 0, format);
  // push() returns the segments completed on the way and finish() the shorter rest. Audio that
  // ends exactly on a border, such as 60 s, leaves no rest.
  auto segments = w.push(audio);
  if (auto last = w.finish()) segments.push_back(*last);
  return segments;
}

class ArchiveReaderTest : public TempDirTest {
 protected:
  void SetUp() override {
    // Must come first: it creates root_, under which the archive is written.
    TempDirTest::SetUp();
    audio16_ = test_signal(16000 * 130, 16000, 3);
    segments16_ = write_archive(root_ / "a16", {16000, 16}, audio16_);
    ASSERT_EQ(segments16_.size(), 3u);
  }
  // The samples [from, to) of the whole recording, counted across segment borders.
  std::vector<float> expected16(std::size_t from, std::size_t to) const {
    const auto q = quantised(audio16_, 16);
    return {q.begin() + static_cast<std::ptrdiff_t>(from),
            q.begin() + static_cast<std::ptrdiff_t>(to)};
  }
  std::vector<float> audio16_;
  std::vector<SegmentInfo> segments16_;
};

TEST_F(ArchiveReaderTest, RangesAcrossSegmentBordersAreSampleExact) {
  const struct {
    std::int64_t from, to;
    // At 16 samples per millisecond, 59990 ms is sample 959840 and 60010 ms is 960160; `last` is
    // exclusive.
    std::size_t first, last;  // expected sample indexes at 16 kHz
  } cases[] = {
      {59990, 60010, 959840, 960160},      // 160 of segment 0, 160 of segment 1
      {0, 130000, 0, 2080000},             // everything
      {30000, 125000, 480000, 2000000},    // three segments
      {60000, 60001, 960000, 960016},      // starts exactly at a border
      {129990, 200000, 2079840, 2080000},  // past the end
      {-500, 10, 0, 160},                  // before the start
  };
  for (const auto& c : cases) {
    const auto got = read_range(segments16_, c.from, c.to);
    EXPECT_EQ(got.size(), c.last - c.first) << c.from << ".." << c.to;
    // EXPECT_TRUE on the comparison keeps a failure from printing the vectors; the size check
    // above gives the readable hint.
    EXPECT_TRUE(got == expected16(c.first, c.last)) << c.from << ".." << c.to;
  }
  // No end means up to the last sample: one second of segment 1 and the ten of segment 2.
  const auto open_ended = read_archive(segments16_, 119000, std::nullopt);
  EXPECT_EQ(open_ended.sample_rate, 16000u);
  EXPECT_EQ(open_ended.bits, 16u);
  EXPECT_TRUE(open_ended.samples == expected16(1904000, 2080000));
}

TEST_F(ArchiveReaderTest, RangeAcrossBorderAt48kIsSampleExact) {
  const auto audio = test_signal(48000 * 70, 48000, 9);
  const auto segments = write_archive(root_ / "a48", {48000, 24}, audio);
  ASSERT_EQ(segments.size(), 2u);
  const auto got = read_archive(segments, 59990, 60010);
  EXPECT_EQ(got.sample_rate, 48000u);
  EXPECT_EQ(got.bits, 24u);
  const auto q = quantised(audio, 24);
  // read_archive keeps the files' own rate, so 20 ms are 960 samples at 48 per millisecond.
  EXPECT_TRUE(got.samples == std::vector<float>(q.begin() + 59990 * 48, q.begin() + 60010 * 48));
  // As 16 kHz: the resampler's output for those samples.
  EXPECT_EQ(read_range(segments, 59990, 60010), zc_audio::resample_to_16k(got.samples, 48000));
  // The same 20 ms at 16 kHz.
  EXPECT_EQ(read_range(segments, 59990, 60010).size(), 320u);
}

// Reads decode only the segments that overlap the range: a damaged or missing segment elsewhere
// does not matter, one inside the range fails the read.
TEST_F(ArchiveReaderTest, DecodesOnlyOverlappingSegments) {
  // Copies the list but not the files: the damage below hits the fixture's own files, which SetUp
  // writes anew for each test.
  std::vector<SegmentInfo> segments = segments16_;
  { std::ofstream(segments[0].path, std::ios::trunc) << "not flac"; }
  fs::remove(segments[2].path);
  // 61 to 62 s lies wholly inside segment 1, the one file left intact.
  EXPECT_TRUE(read_range(segments, 61000, 62000) == expected16(976000, 992000));
  // The first second of this range is in the overwritten segment 0.
  EXPECT_THROW(read_range(segments, 59000, 61000), zc_core::Error);
  // The last second of this range is in the deleted segment 2.
  EXPECT_THROW(read_range(segments, 119000, 121000), zc_core::Error);
}

TEST_F(ArchiveReaderTest, EmptyAndUnmatchedRanges) {
  std::vector<SegmentInfo> missing = segments16_;
  // With paths that do not exist, opening a segment would fail the read, so an empty result shows
  // that none was opened.
  for (auto& s : missing) s.path = (root_ / "nowhere.flac").string();
  // from >= to: nothing is opened.
  EXPECT_TRUE(read_range(missing, 5000, 5000).empty());
  EXPECT_TRUE(read_range(missing, 6000, 5000).empty());
  // Nothing overlaps: 16 kHz, 16 bits, no samples.
  const auto none = read_archive(missing, 500000, 600000);
  EXPECT_EQ(none.sample_rate, 16000u);
  EXPECT_EQ(none.bits, 16u);
  EXPECT_TRUE(none.samples.empty());
  EXPECT_TRUE(read_archive({}, 0, std::nullopt).samples.empty());
}

TEST_F(ArchiveReaderTest, RefusesAFormatChange) {
  // 61 s at 48 kHz make two segments, 60 s and 1 s.
  const auto a = write_archive(root_ / "x", {48000, 16}, test_signal(48000 * 61, 48000));
  ASSERT_EQ(a.size(), 2u);
  auto b = write_archive(root_ / "y", {16000, 16}, test_signal(16000, 16000));
  // Renumbers and shifts the 16 kHz segment so that it follows the other two as the third, from 61
  // to 62 s.
  b[0].index = 2;
  b[0].start_ms = 61000;
  b[0].end_ms = 62000;
  const std::vector<SegmentInfo> segments{a[0], a[1], b[0]};
  EXPECT_EQ(error_of([&] { read_archive(segments, 0, std::nullopt); }),
            "Archive format changed during recording");
  // The range ends where the 16 kHz segment starts, and the end is exclusive, so the change of
  // format is not met.
  EXPECT_EQ(read_archive(segments, 0, 61000).samples.size(), 48000u * 61);
}

}  // namespace
