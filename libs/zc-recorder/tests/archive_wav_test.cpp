// The WAV image read while it is made: byte for byte the image built whole from read_archive()
// pieces (as playback built it before), whatever the size of the reads; its length known before
// any decoding; and its failures: a missing segment at the start, a segment removed or replaced
// while the image is read, a format change.
#include "zc_recorder/archive_wav.hpp"

#include "archive_fixture.hpp"
#include "zc_audio/wav.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_recorder/segment_writer.hpp"

namespace {

using namespace archive_test;
using zc_recorder::ArchiveWav;
using zc_recorder::SegmentInfo;

using Bytes = std::vector<std::uint8_t>;

std::vector<SegmentInfo> write_segments(const fs::path& dir, zc_core::RecordingFormat format,
                                        const std::vector<float>& audio) {
  zc_recorder::SegmentWriter w(dir, 0, 0, format);
  auto segments = w.push(audio);
  if (auto last = w.finish()) segments.push_back(*last);
  return segments;
}

// The whole image as playback built it: each overlapping segment read on its own, the pieces
// appended in order, the header written last.
Bytes whole_image(const std::vector<SegmentInfo>& segments, std::int64_t from,
                  std::optional<std::int64_t> to) {
  std::optional<zc_audio::WavWriter> wav;
  for (const auto& s : segments) {
    if (s.end_ms < from || (to && s.start_ms >= *to)) continue;
    const auto piece = zc_recorder::read_archive(std::span(&s, 1), from, to);
    if (piece.samples.empty()) continue;
    if (!wav) wav.emplace(zc_core::RecordingFormat{piece.sample_rate, piece.bits}, 0);
    wav->append(piece.samples);
  }
  if (!wav) wav.emplace(zc_core::RecordingFormat{16000, 16}, 0);
  return std::move(*wav).finish();
}

// Everything the image gives in reads of `chunk` bytes.
Bytes read_all(ArchiveWav& wav, std::size_t chunk) {
  Bytes out;
  Bytes buffer(chunk);
  for (;;) {
    const std::size_t n = wav.read(buffer);
    if (n == 0) return out;
    EXPECT_LE(n, chunk);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

class ArchiveWavTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    narrow_ = write_segments(root_ / "narrow", {16000, 16}, test_signal(16000 * 130, 16000, 5));
    wide_ = write_segments(root_ / "wide", {48000, 24}, test_signal(48000 * 70, 48000, 6));
    ASSERT_EQ(narrow_.size(), 3u);
    ASSERT_EQ(wide_.size(), 2u);
  }
  std::vector<SegmentInfo> narrow_;
  std::vector<SegmentInfo> wide_;
};

TEST_F(ArchiveWavTest, TheImageIsTheWholeImageByteForByteInReadsOfAnySize) {
  const struct {
    const char* name;
    bool wide;
    std::int64_t from;
    std::optional<std::int64_t> to;
  } cases[] = {
      {"everything", false, 0, std::nullopt},
      {"across a border", false, 59990, 60010},
      {"three segments", false, 30000, 125000},
      {"starts at a border", false, 60000, 60001},
      {"past the end", false, 129990, 200000},
      {"inside the first", false, 500, 1000},
      {"open-ended", false, 119000, std::nullopt},
      {"everything at 24 bits", true, 0, std::nullopt},
      {"across a border at 24 bits", true, 59990, 60010},
      {"open-ended at 24 bits", true, 1000, std::nullopt},
  };
  // WebKit's reads, one byte, a size that cuts 16- and 24-bit samples, and larger than a segment.
  const std::size_t chunks[] = {8192, 1, 4093, 16u << 20};
  for (const auto& c : cases) {
    const auto& segments = c.wide ? wide_ : narrow_;
    const Bytes expected = whole_image(segments, c.from, c.to);
    for (const std::size_t chunk : chunks) {
      auto wav = ArchiveWav::open(segments, c.from, c.to);
      EXPECT_EQ(wav.size(), expected.size()) << c.name;
      EXPECT_EQ(wav.samples() * (c.wide ? 3 : 2) + (c.wide ? 68 : 44), expected.size()) << c.name;
      const Bytes got = read_all(wav, chunk);
      EXPECT_EQ(got.size(), expected.size()) << c.name << " in reads of " << chunk;
      EXPECT_TRUE(got == expected) << c.name << " in reads of " << chunk;
      Bytes more(16);
      EXPECT_EQ(wav.read(more), 0u) << c.name;
    }
  }
}

TEST_F(ArchiveWavTest, ATailFollowsTheSegmentsInTheGivenFormat) {
  const auto tail = test_signal(16000 * 3 + 7, 16000, 8);
  auto expected_samples = zc_recorder::read_archive(narrow_, 0, std::nullopt).samples;
  expected_samples.insert(expected_samples.end(), tail.begin(), tail.end());
  const Bytes expected = zc_audio::encode_wav_with_format(expected_samples, {16000, 16});
  auto wav = ArchiveWav::open(narrow_, 0, std::nullopt, zc_core::RecordingFormat{16000, 16}, tail);
  EXPECT_EQ(wav.size(), expected.size());
  EXPECT_TRUE(read_all(wav, 8192) == expected);

  // Only a tail: nothing recorded in a closed segment yet.
  auto only = ArchiveWav::open({}, 0, std::nullopt, zc_core::RecordingFormat{48000, 24}, tail);
  EXPECT_TRUE(read_all(only, 1000) == zc_audio::encode_wav_with_format(tail, {48000, 24}));
  // Segments of another format than the tail's are refused.
  EXPECT_EQ(error_of([&] {
              ArchiveWav::open(narrow_, 0, std::nullopt, zc_core::RecordingFormat{48000, 16}, tail);
            }),
            "Archive format changed during recording");
}

TEST_F(ArchiveWavTest, NothingInTheRangeIsAnEmptyImage) {
  auto wav = ArchiveWav::open(narrow_, 500000, 600000);
  EXPECT_EQ(wav.samples(), 0u);
  EXPECT_EQ(wav.size(), 44u);
  EXPECT_TRUE(read_all(wav, 8192) == whole_image(narrow_, 500000, 600000));
}

TEST_F(ArchiveWavTest, FailuresAtTheStartAndWhileTheImageIsRead) {
  // A missing segment is found before a byte is sent.
  {
    auto segments = narrow_;
    fs::remove(segments[1].path);
    EXPECT_EQ(error_of([&] { ArchiveWav::open(segments, 0, std::nullopt); }),
              "cannot open " + segments[1].path + ": No such file or directory");
    // A range that does not reach it still opens.
    EXPECT_EQ(ArchiveWav::open(segments, 0, 30000).samples(), 16000u * 30);
  }
  // A format change is found before a byte is sent.
  {
    auto other = write_segments(root_ / "other", {16000, 16}, test_signal(16000, 16000));
    other[0].index = 2;
    other[0].start_ms = 70000;
    other[0].end_ms = 71000;
    const std::vector<SegmentInfo> segments{wide_[0], wide_[1], other[0]};
    EXPECT_EQ(error_of([&] { ArchiveWav::open(segments, 0, std::nullopt); }),
              "Archive format changed during recording");
  }
  // Removed while the first segment is being read: the read that reaches it fails, and every
  // read after it.
  {
    auto segments = write_segments(root_ / "removed", {16000, 16}, test_signal(16000 * 130, 16000));
    auto wav = ArchiveWav::open(segments, 0, std::nullopt);
    Bytes buffer(8192);
    ASSERT_EQ(wav.read(buffer), 44u) << "the header is a read of its own";
    ASSERT_EQ(wav.read(buffer), buffer.size());
    fs::remove(segments[2].path);
    std::string failure;
    std::uint64_t read = 44 + buffer.size();
    try {
      for (std::size_t n; (n = wav.read(buffer)) > 0;) read += n;
    } catch (const zc_core::Error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "cannot open " + segments[2].path + ": No such file or directory");
    EXPECT_EQ(read, 44u + 2u * 16000 * 120) << "the first two segments were sent";
    EXPECT_EQ(error_of([&] { wav.read(buffer); }), failure);
  }
  // Replaced by a shorter file after the length was announced.
  {
    auto segments = write_segments(root_ / "replaced", {16000, 16}, test_signal(16000 * 70, 16000));
    auto wav = ArchiveWav::open(segments, 0, std::nullopt);
    const auto shorter =
        write_segments(root_ / "shorter", {16000, 16}, test_signal(16000 * 5, 16000));
    fs::copy_file(shorter[0].path, segments[1].path, fs::copy_options::overwrite_existing);
    EXPECT_EQ(error_of([&] { read_all(wav, 65536); }),
              "The recording's audio changed while it was being read");
  }
}

}  // namespace
