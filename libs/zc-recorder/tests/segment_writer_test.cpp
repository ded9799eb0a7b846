#include "zc_recorder/segment_writer.hpp"

#include <sys/stat.h>

#include <cstdlib>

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

// A segment that cannot be written keeps its samples for the next attempt, and segments already
// completed in the same push are handed back with the error.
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
  EXPECT_EQ(w.buffered(), 960000u);  // the full second segment, nothing of the rest
  EXPECT_EQ(w.next_index(), 1);
  // A failure with nothing completed before it is a plain error.
  EXPECT_THROW(w.finish(), zc_core::Error);
  fs::remove_all(dir / "000001.flac.part");
  const auto retried = w.finish();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->index, 1);
  EXPECT_EQ(retried->start_ms, 60000);
  EXPECT_EQ(retried->end_ms, 120000);
  EXPECT_EQ(zc_recorder::decode_flac(retried->path).samples,
            quantised(std::vector<float>(audio.begin() + 960000, audio.begin() + 1920000), 16));
}

}  // namespace
