#include "zc_recorder/segment_writer.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <limits>

#include "archive_fixture.hpp"
#include "zc_recorder/flac.hpp"

namespace {

using namespace archive_test;
using zc_recorder::SegmentInfo;
using zc_recorder::SegmentWriter;

using SegmentWriterTest = TempDirTest;

TEST_F(SegmentWriterTest, NinetySecondsInOnePush) {
  const fs::path dir = root_ / "rec";
  SegmentWriter w(dir, 0, 0, {16000, 16});
  EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
  const auto audio = test_signal(16000 * 90, 16000);
  const auto done = w.push(audio);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].index, 0);
  EXPECT_EQ(done[0].start_ms, 0);
  EXPECT_EQ(done[0].end_ms, 60000);
  EXPECT_EQ(done[0].path, (dir / "000000.flac").string());
  EXPECT_EQ(w.buffered(), 480000u);
  const auto last = w.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->index, 1);
  EXPECT_EQ(last->path, (dir / "000001.flac").string());
  EXPECT_EQ(last->start_ms, 60000);
  EXPECT_EQ(last->end_ms, 90000);
  EXPECT_EQ(w.buffered(), 0u);
  EXPECT_FALSE(w.finish());  // nothing buffered: nothing written
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"000000.flac", "000001.flac"}));
}

// The whole writing path at a studio format: 150 s in 100 ms blocks.
TEST_F(SegmentWriterTest, HundredFiftySecondStreamAt48k24) {
  const fs::path dir = root_ / "rec";
  SegmentWriter w(dir, 0, 0, {48000, 24});
  const auto audio = test_signal(48000 * 150, 48000, 7);
  std::vector<SegmentInfo> closed;
  for (std::size_t at = 0; at < audio.size(); at += 4800) {
    auto done = w.push(std::span(audio).subspan(at, 4800));
    closed.insert(closed.end(), done.begin(), done.end());
  }
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(w.buffered(), 48000u * 30);
  const auto last = w.finish();
  ASSERT_TRUE(last);
  std::vector<SegmentInfo> all = closed;
  all.push_back(*last);
  const std::int64_t bounds[][2] = {{0, 60000}, {60000, 120000}, {120000, 150000}};
  const auto expected = quantised(audio, 24);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const SegmentInfo& s = all[i];
    EXPECT_EQ(s.index, static_cast<std::int64_t>(i));
    EXPECT_EQ(s.start_ms, bounds[i][0]);
    EXPECT_EQ(s.end_ms, bounds[i][1]);
    EXPECT_EQ(s.bytes, fs::file_size(s.path));
    EXPECT_EQ(s.sha256, file_sha256(s.path));
    EXPECT_EQ(std::system(("flac -t -s '" + s.path + "'").c_str()), 0) << s.path;
    const auto decoded = zc_recorder::decode_flac(s.path);
    EXPECT_EQ(decoded.sample_rate, 48000u);
    EXPECT_EQ(decoded.bits, 24u);
    const auto from = static_cast<std::ptrdiff_t>(s.start_ms * 48);
    const auto to = static_cast<std::ptrdiff_t>(s.end_ms * 48);
    EXPECT_TRUE(decoded.samples ==
                std::vector<float>(expected.begin() + from, expected.begin() + to))
        << "segment " << i << " differs";
  }
  EXPECT_FALSE(fs::exists(dir / "000000.flac.part"));
}

TEST_F(SegmentWriterTest, SegmentLengthFollowsTheRate) {
  SegmentWriter w(root_ / "rec", 5, 44100 * 60, {44100, 16});
  EXPECT_EQ(w.segment_samples(), 2646000u);
  const auto done = w.push(test_signal(2646000 + 10, 44100));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].index, 5);
  EXPECT_EQ(done[0].start_ms, 60000);
  EXPECT_EQ(done[0].end_ms, 120000);
  EXPECT_EQ(fs::path(done[0].path).filename(), "000005.flac");
  EXPECT_EQ(zc_recorder::decode_flac(done[0].path).samples.size(), 2646000u);
}

TEST_F(SegmentWriterTest, NamesGrowPastSixDigits) {
  SegmentWriter w(root_ / "rec", 1234567, 0, {16000, 16});
  w.push(std::vector<float>(100, 0.1f));
  EXPECT_EQ(fs::path(w.finish()->path).filename(), "1234567.flac");
}

TEST_F(SegmentWriterTest, RefusesBadFormatsAndExistingFolders) {
  EXPECT_EQ(error_of([&] {
              SegmentWriter(root_ / "a", 0, 0, {22050, 16});
            }),
            "Unsupported recording sample rate");
  EXPECT_EQ(error_of([&] {
              SegmentWriter(root_ / "b", 0, 0, {16000, 8});
            }),
            "Unsupported recording bit depth");
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_FALSE(fs::exists(root_ / "b"));
  fs::create_directory(root_ / "c");
  EXPECT_NE(error_of([&] {
              SegmentWriter(root_ / "c", 0, 0, {16000, 16});
            }).find("File exists"),
            std::string::npos);
  // Parents are not created.
  EXPECT_THROW(SegmentWriter(root_ / "x" / "y", 0, 0, {16000, 16}), zc_core::Error);
}

// A segment whose file cannot be written keeps its samples for the next attempt, and segments
// already completed in the same push are handed back with the error.
TEST_F(SegmentWriterTest, FailedWriteKeepsTheBufferAndReportsCompletedSegments) {
  const fs::path dir = root_ / "rec";
  SegmentWriter w(dir, 0, 0, {16000, 16});
  fs::create_directories(dir / "000001.flac.part" / "blocker");
  const auto audio = test_signal(16000 * 130, 16000);
  try {
    w.push(audio);
    FAIL() << "push succeeded";
  } catch (const zc_recorder::SegmentWriteError& e) {
    ASSERT_EQ(e.completed.size(), 1u);
    EXPECT_EQ(e.completed[0].index, 0);
    EXPECT_TRUE(fs::exists(e.completed[0].path));
  }
  // The second segment's first flush failed: its first 5 s stay, nothing of the rest is taken.
  EXPECT_EQ(w.buffered(), 80000u);
  EXPECT_EQ(w.next_index(), 1);
  // A failure with nothing completed before it is a plain error, on every attempt.
  EXPECT_THROW(w.push(std::span(audio).subspan(1040000, 1600)), zc_core::Error);
  EXPECT_THROW(w.finish(), zc_core::Error);
  EXPECT_EQ(w.buffered(), 80000u);
  fs::remove_all(dir / "000001.flac.part");
  // The next push writes what was kept first, then goes on.
  EXPECT_TRUE(w.push(std::span(audio).subspan(1040000, 160000)).empty());
  // 15 s flushed but for the samples the encoder holds until its next frame is full.
  const std::ptrdiff_t framed = (240000 - 1) / 4096 * 4096;
  EXPECT_EQ(zc_recorder::decode_flac_prefix(dir / "000001.flac.part").samples,
            quantised(std::vector<float>(audio.begin() + 960000, audio.begin() + 960000 + framed), 16));
  const auto retried = w.finish();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->index, 1);
  EXPECT_EQ(retried->start_ms, 60000);
  EXPECT_EQ(retried->end_ms, 75000);
  EXPECT_EQ(zc_recorder::decode_flac(retried->path).samples,
            quantised(std::vector<float>(audio.begin() + 960000, audio.begin() + 1200000), 16));
  EXPECT_TRUE(flac_tool_accepts(retried->path));
}

// While a segment is open its frames reach the ".part" file at every 5 s of audio, one sync each,
// and not in between: what a crash leaves is everything up to the last flush but the frame the
// encoder still holds.
TEST_F(SegmentWriterTest, TheOpenSegmentReachesItsPartFileEveryFiveSeconds) {
  constexpr std::uint32_t kRate = 48000;
  const fs::path dir = root_ / "rec";
  SegmentWriter w(dir, 0, 0, {kRate, 24});
  const auto audio = test_signal(kRate * 67, kRate, 3);
  const auto expected = quantised(audio, 24);
  struct Checkpoint {
    double at_s;                 // audio pushed so far
    std::size_t syncs;           // flushes and completed segments by then
    const char* part;            // the open segment's file
    double flushed_s;            // audio its frames must hold but for one block (0: no file)
  };
  const Checkpoint checkpoints[] = {
      {4.9, 0, "000000.flac.part", 0},   {5.0, 1, "000000.flac.part", 5},
      {9.9, 1, "000000.flac.part", 5},   {37.3, 7, "000000.flac.part", 35},
      {59.9, 11, "000000.flac.part", 55}, {60.0, 12, "000001.flac.part", 0},
      {66.7, 13, "000001.flac.part", 5},
  };
  std::size_t pushed = 0;
  std::uintmax_t size_at_last_flush = 0;
  for (const auto& c : checkpoints) {
    SCOPED_TRACE(c.at_s);
    const auto until = static_cast<std::size_t>(c.at_s * kRate + 0.5);
    for (; pushed < until; pushed += std::min<std::size_t>(4800, until - pushed))
      w.push(std::span(audio).subspan(pushed, std::min<std::size_t>(4800, until - pushed)));
    EXPECT_EQ(w.syncs(), c.syncs);
    const fs::path part = dir / c.part;
    if (c.flushed_s == 0) {
      EXPECT_FALSE(fs::exists(part));
      continue;
    }
    const auto segment_start = static_cast<std::size_t>(w.segment_start());
    const auto flushed = static_cast<std::size_t>(c.flushed_s * kRate);
    const auto held = zc_recorder::decode_flac_prefix(part);
    EXPECT_EQ(held.samples.size() % 4096, 0u);
    EXPECT_LE(held.samples.size(), flushed);
    EXPECT_GT(held.samples.size() + 4096, flushed);
    EXPECT_TRUE(held.samples ==
                std::vector<float>(expected.begin() + static_cast<std::ptrdiff_t>(segment_start),
                                   expected.begin() + static_cast<std::ptrdiff_t>(
                                                          segment_start + held.samples.size())));
    if (c.at_s == 9.9) {
      EXPECT_EQ(fs::file_size(part), size_at_last_flush) << "written between flushes";
    }
    size_at_last_flush = fs::file_size(part);
  }
  EXPECT_TRUE(flac_tool_accepts(dir / "000000.flac"));
}

// Streaming changes nothing in a completed segment: its bytes are those of the whole-segment
// encoder over the same samples, however the audio arrived.
TEST_F(SegmentWriterTest, CompletedSegmentsAreTheWholeSegmentEncodersBytes) {
  struct Case {
    zc_core::RecordingFormat format;
    double seconds;
    std::size_t block;
    bool wild = false;  // clipping, non-finite and sub-step samples throughout
  };
  const Case cases[] = {
      {{48000, 24}, 61.0, 4800},           // a full segment and a short one, capture blocks
      {{16000, 16}, 70.0, 16000 * 70},     // one push
      {{44100, 16}, 61.3, 4097},           // blocks that straddle frames and flushes
      {{48000, 16}, 3.0, 100},             // shorter than a flush: never streamed
      {{48000, 24}, 7.0, 4800, true},
      {{16000, 16}, 7.0, 1600, true},
  };
  const float wild[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 1.0f, -1.0f, 1e30f, -1e30f,
                        0.99999994f, -0.99999994f, 1e-9f, -1e-9f, -0.0f, 0.5f / 32768, -0.5f / 32768};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format.sample_rate << (c.wild ? " wild" : ""));
    const auto rate = c.format.sample_rate;
    auto audio = test_signal(static_cast<std::size_t>(c.seconds * rate), rate, 11);
    if (c.wild) {
      for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] *= 4.0f;
        if (i % 97 == 0) audio[i] = wild[(i / 97) % std::size(wild)];
      }
    }
    SegmentWriter w(root_ / std::to_string(n++), 0, 0, c.format);
    std::vector<SegmentInfo> segments;
    for (std::size_t at = 0; at < audio.size(); at += c.block) {
      auto done = w.push(std::span(audio).subspan(at, std::min(c.block, audio.size() - at)));
      segments.insert(segments.end(), done.begin(), done.end());
    }
    if (auto last = w.finish()) segments.push_back(*last);
    ASSERT_EQ(segments.size(), static_cast<std::size_t>(c.seconds / 60) + 1);
    for (const auto& s : segments) {
      const auto from = static_cast<std::ptrdiff_t>(s.index) * rate * 60;
      const auto to = std::min<std::ptrdiff_t>(from + rate * 60, static_cast<std::ptrdiff_t>(audio.size()));
      const auto whole = zc_recorder::encode_flac(
          std::span(audio).subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)),
          rate, c.format.bits_per_sample);
      EXPECT_TRUE(read_bytes(s.path) == whole) << s.path;
      EXPECT_EQ(s.bytes, whole.size());
      EXPECT_EQ(s.sha256, file_sha256(s.path));
    }
  }
}

}  // namespace
