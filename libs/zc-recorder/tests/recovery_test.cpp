/*
 * Exercises the rebuild of audio segments from the ".part" files an interrupted writer leaves.
 * Most tests drop a real SegmentWriter before it finishes, alter the bytes or the folder around
 * its file, then run recovery and compare the decoded samples with the quantised input. What can
 * come back is bounded by the writer's 5 s flushes and by whole 4096-sample frames, so expected
 * lengths are frame counts, not seconds. The writer creates its folder and refuses an existing
 * one, so each interrupted write needs a fresh path under the test's root.
 */
#include "zc_recorder/recovery.hpp"

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "archive_fixture.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_recorder/flac.hpp"
#include "zc_recorder/segment_writer.hpp"

namespace {

using namespace archive_test;
using zc_recorder::SegmentInfo;
using zc_recorder::SegmentWriter;

using RecoveryTest = TempDirTest;

// Sorted because directory iteration has no defined order, so tests can compare the result with a
// literal list.
std::vector<std::string> recovery_listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Pads to at least six digits: 1 gives "000001", while 1234567 stays as it is. The size check
// comes before the subtraction because 6 - size is unsigned and would wrap for longer numbers.
std::string fmt_index(std::int64_t index, const char* suffix) {
  std::string digits = std::to_string(index);
  return std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits + suffix;
}

// What a crash leaves: a writer that took `seconds` of `audio` into segment `index` and was never
// finished. Returns the open segment's ".part" file.
fs::path interrupted_write(const fs::path& dir, std::int64_t index, zc_core::RecordingFormat format,
                           const std::vector<float>& audio) {
  // The segment's first sample in the whole recording, at 60 s per segment: index 1 at 16000 Hz
  // starts at 960000.
  const std::uint64_t first = static_cast<std::uint64_t>(index) * format.sample_rate * 60;
  SegmentWriter w(dir, index, first, format);
  // Blocks of 100 ms, as a live capture would deliver them; the last one may be shorter.
  const std::size_t block = format.sample_rate / 10;
  for (std::size_t at = 0; at < audio.size(); at += block)
    w.push(std::span(audio).subspan(at, std::min(block, audio.size() - at)));
  // The writer is destroyed on this return without finish(), so audio after its last 5 s flush is
  // lost.
  return dir / fmt_index(index, ".flac.part");
}


// Where the first frame starts: after the metadata blocks (STREAMINFO, the encoder's comment).
std::size_t first_frame(const std::vector<std::uint8_t>& stream) {
  // Skips the four-byte stream marker. Each metadata block then has a four-byte header: a
  // last-block flag in the top bit of the first byte, and a 24-bit big-endian body length in the
  // other three. STREAMINFO's body is 34 bytes, so the block after it starts at 4 + 4 + 34 = 42.
  std::size_t pos = 4;
  for (;;) {
    // Read before pos moves on, since the flag belongs to the block being skipped.
    const bool last = (stream.at(pos) & 0x80) != 0;
    pos += 4 + (std::size_t{stream.at(pos + 1)} << 16 | std::size_t{stream.at(pos + 2)} << 8 |
                stream.at(pos + 3));
    if (last) return pos;
  }
}

// Frames a flushed 42 s leave at 48 kHz: 40 s of audio but the samples the encoder still held.
constexpr std::size_t kFlushedFrames = (40 * 48000 - 1) / 4096;

TEST_F(RecoveryTest, APartFileBecomesASegmentOfItsFramesUpToTheFirstBrokenOne) {
  const auto audio = test_signal(48000 * 42, 48000, 5);
  const auto expected = quantised(audio, 24);
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    std::string name;
    // Alters the ".part" file's bytes in place before recovery sees them.
    std::function<void(Bytes&)> spoil;
    // Frames the segment must hold: exactly, or (with `at_most`) some whole number up to it.
    std::size_t frames;
    // For damage at a byte offset: compressed frames vary in size, so a third of the bytes is only
    // roughly a third of the frames.
    bool at_most = false;
  };
  // kFlushedFrames is 1919999 / 4096 = 468, so the cut file must give 467 frames and the one
  // damaged a third in at most 157.
  const Case cases[] = {
      {"as the crash left it", [](Bytes&) {}, kFlushedFrames},
      {"cut inside the last frame", [](Bytes& b) { b.resize(b.size() - 10); }, kFlushedFrames - 1},
      {"zeros where the file system had nothing yet",
       [](Bytes& b) { b.insert(b.end(), 65536, 0); }, kFlushedFrames},
      // Frames after the damaged one are intact but no longer in place.
      {"a damaged frame a third in", [](Bytes& b) { b[b.size() / 3] ^= 0x41; },
       kFlushedFrames / 3 + 1, true},
      {"a damaged first frame", [](Bytes& b) { b[first_frame(b) + 20] ^= 0xFF; }, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / std::to_string(n++);
    const fs::path part = interrupted_write(dir, 0, {48000, 24}, audio);
    Bytes bytes = read_bytes(part);
    c.spoil(bytes);
    write_bytes(part, bytes);

    const auto segment = zc_recorder::recover_segment(part);
    EXPECT_FALSE(fs::exists(part));
    // With no usable frame there is no segment, and the ".part" file is removed as well.
    if (c.frames == 0) {
      EXPECT_FALSE(segment);
      EXPECT_TRUE(recovery_listing(dir).empty());
      continue;
    }
    ASSERT_TRUE(segment);
    const auto decoded = zc_recorder::decode_flac(segment->path);
    const std::size_t samples = decoded.samples.size();
    if (c.at_most) {
      EXPECT_EQ(samples % 4096, 0u);
      EXPECT_GT(samples, 0u);
      EXPECT_LE(samples, c.frames * 4096);
    } else {
      EXPECT_EQ(samples, c.frames * 4096);
    }
    // Comparing with a prefix of the input also shows that no frame from beyond the damage was
    // joined on.
    EXPECT_TRUE(decoded.samples ==
                std::vector<float>(expected.begin(),
                                   expected.begin() + static_cast<std::ptrdiff_t>(samples)));
    EXPECT_EQ(decoded.sample_rate, 48000u);
    EXPECT_EQ(decoded.bits, 24u);
    EXPECT_TRUE(flac_tool_accepts(segment->path));
    // The end time comes from the samples recovered, not those pushed: 468 frames are 1916928
    // samples, or 39936 ms at 48 kHz.
    EXPECT_EQ(*segment, (SegmentInfo{(dir / "000000.flac").string(), file_sha256(segment->path), 0,
                                     0, static_cast<std::int64_t>(samples * 1000 / 48000),
                                     fs::file_size(segment->path)}));
  }
}

TEST_F(RecoveryTest, PartFilesWithoutAFrameAreDeleted) {
  const fs::path dir = root_ / "rec";
  const fs::path part = interrupted_write(dir, 0, {16000, 16}, test_signal(16000 * 6, 16000));
  // Six seconds are enough for one flush, so this stream holds real frames to cut from. It is read
  // once, up front, because each recovery below deletes the file.
  const auto stream = read_bytes(part);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"the stream marker only", {stream.begin(), stream.begin() + 4}},
      {"cut inside STREAMINFO", {stream.begin(), stream.begin() + 20}},
      {"STREAMINFO only", {stream.begin(), stream.begin() + 42}},
      {"header only", {stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(first_frame(stream))}},
      {"cut inside the first frame",
       {stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(first_frame(stream)) + 100}},
      {"not FLAC", {'c', 'u', 't', ' ', 's', 'h', 'o', 'r', 't'}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_bytes(part, bytes);
    EXPECT_FALSE(zc_recorder::recover_segment(part));
    EXPECT_TRUE(recovery_listing(dir).empty());
  }
}

// A later segment's times follow from its index; the segment written before it is left alone.
TEST_F(RecoveryTest, AFolderIsRecoveredAroundWhatElseItHolds) {
  const fs::path dir = root_ / "rec";
  const auto audio = test_signal(16000 * 70, 16000, 9);
  SegmentInfo first;
  {
    SegmentWriter w(dir, 0, 0, {16000, 16});
    // 70 s complete one 60 s segment, returned here, and leave 10 s in segment 1.
    first = w.push(audio).at(0);
  }  // dropped like a crashed process: 10 s in the second segment, flushed
  std::ofstream(dir / "stray.part") << "x";
  std::ofstream(dir / "notes.txt") << "x";
  fs::create_directory(dir / "folder.part");
  const auto first_bytes = read_bytes(first.path);

  const auto recovered = zc_recorder::recover_partial(dir);
  EXPECT_TRUE(recovered.failures.empty());
  ASSERT_EQ(recovered.segments.size(), 1u);
  const SegmentInfo& s = recovered.segments[0];
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(s.start_ms, 60000);
  // Whole frames in the flushed 10 s: 159999 / 4096 = 39, times 4096 is 159744 samples, so the
  // segment ends at 60000 + 9984 = 69984 ms.
  const std::size_t samples = (10 * 16000 - 1) / 4096 * 4096;
  EXPECT_EQ(s.end_ms, static_cast<std::int64_t>(60000 + samples * 1000 / 16000));
  EXPECT_EQ(zc_recorder::decode_flac(s.path).samples,
            quantised(std::vector<float>(audio.begin() + 960000,
                                         audio.begin() + 960000 + static_cast<std::ptrdiff_t>(samples)),
                      16));
  EXPECT_EQ(read_bytes(first.path), first_bytes);
  // "stray.part" is gone without being reported as a failure, while the folder with the same
  // suffix stays.
  EXPECT_EQ(recovery_listing(dir),
            (std::vector<std::string>{"000000.flac", "000001.flac", "folder.part", "notes.txt"}));
  // The recovered segment reads back with the first as one recording.
  const std::vector<SegmentInfo> both = {first, s};
  EXPECT_EQ(zc_recorder::read_archive(both, 0, std::nullopt).samples.size(), 960000 + samples);

  // A folder that does not exist gives an empty result, not an error.
  EXPECT_TRUE(zc_recorder::recover_partial(root_ / "missing").segments.empty());
}

TEST_F(RecoveryTest, ASegmentThatCannotBeWrittenKeepsItsPartFile) {
  const fs::path dir = root_ / "rec";
  const fs::path part = interrupted_write(dir, 0, {16000, 16}, test_signal(16000 * 6, 16000));
  fs::create_directory(dir / "000000.flac");  // the final name is taken by a folder
  const auto recovered = zc_recorder::recover_partial(dir);
  EXPECT_TRUE(recovered.segments.empty());
  ASSERT_EQ(recovered.failures.size(), 1u);
  // rfind from position 0 is a starts-with test, leaving the system's reason at the end of the
  // message open.
  EXPECT_EQ(recovered.failures[0].rfind(part.string() + ": cannot rename " + part.string(), 0), 0u)
      << recovered.failures[0];
  EXPECT_FALSE(zc_recorder::decode_flac_prefix(part).samples.empty());
  EXPECT_EQ(error_of([&] { zc_recorder::recover_segment(dir / "notes.part"); }),
            "Not an archive segment: " + (dir / "notes.part").string());
}

// The process's file size limit while it lives, with SIGXFSZ ignored: a write past it fails with
// EFBIG partway, as on a disk that fills up.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    // Ignored before the limit drops, because the signal's default action ends the process.
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit is lowered; keeping the hard one lets the destructor raise it again
    // without privileges.
    const rlimit limit{static_cast<rlim_t>(bytes), old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Restored last, so the signal stays ignored for as long as the low limit holds.
    std::signal(SIGXFSZ, old_signal_);
  }
  // A copy would restore the limit and the handler a second time, at the end of its own life.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
};

// A rebuild that cannot be written whole leaves the ".part" file as it was: a later attempt (the
// next start, after one that failed or was killed) still recovers every frame.
TEST_F(RecoveryTest, ARebuildThatFailsMidwayLeavesThePartFileWhole) {
  const fs::path dir = root_ / "rec";
  const auto audio = test_signal(48000 * 42, 48000, 5);
  const fs::path part = interrupted_write(dir, 0, {48000, 24}, audio);
  const auto before = read_bytes(part);
  {
    // Half the ".part" file's size, so the rebuild runs out partway. The limit covers the whole
    // process, hence the narrow scope: the checks and the second attempt run without it.
    const FileSizeLimit limit(before.size() / 2);
    const std::string error = error_of([&] { zc_recorder::recover_segment(part); });
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  }
  EXPECT_TRUE(read_bytes(part) == before);
  // The failed attempt must leave no half-written file beside the ".part" file either.
  EXPECT_EQ(recovery_listing(dir), (std::vector<std::string>{"000000.flac.part"}));

  const auto segment = zc_recorder::recover_segment(part);
  ASSERT_TRUE(segment);
  const auto expected = quantised(audio, 24);
  EXPECT_TRUE(zc_recorder::decode_flac(segment->path).samples ==
              std::vector<float>(expected.begin(),
                                 expected.begin() + static_cast<std::ptrdiff_t>(kFlushedFrames * 4096)));
  EXPECT_EQ(recovery_listing(dir), (std::vector<std::string>{"000000.flac"}));
}

TEST_F(RecoveryTest, DescribeSegmentMatchesWhatTheWriterReported) {
  const fs::path dir = root_ / "rec";
  SegmentWriter w(dir, 0, 0, {44100, 16});
  const auto audio = test_signal(44100 * 61, 44100);
  const auto first = w.push(audio).at(0);
  // The 61st second is still buffered, so finish() has a segment to return and the dereference is
  // valid.
  const auto last = *w.finish();
  // Compares every field the equality covers, so what is worked out from the finished file must
  // agree with what the writer reported.
  EXPECT_EQ(zc_recorder::describe_segment(first.path), first);
  EXPECT_EQ(zc_recorder::describe_segment(last.path), last);
  // A valid segment name over contents that are not FLAC: the name alone must not be enough.
  std::ofstream(dir / "000002.flac") << "cut short";
  EXPECT_NE(error_of([&] { zc_recorder::describe_segment(dir / "000002.flac"); }), "(no error)");
}

}  // namespace
