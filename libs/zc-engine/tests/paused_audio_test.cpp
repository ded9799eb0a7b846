// Playing back a running recording: the closed segments joined to what the writer still buffers.
#include <gtest/gtest.h>

#include "zc_test/engine_fixture.hpp"
#include "zc_audio/wav.hpp"
#include "zc_engine/session/paused_audio.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_test/temp_dir.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {
namespace {

using testing::error_of;

// Seconds of a 16 kHz recording, each second holding its own number / 100 as every sample.
std::vector<float> numbered_seconds(int from, int to) {
  std::vector<float> out;
  for (int s = from; s < to; ++s) out.insert(out.end(), 16000, static_cast<float>(s) / 100.0f);
  return out;
}

// The seconds (by their numbers) a 16 kHz 16-bit WAV image holds.
std::vector<int> seconds_of(const std::vector<std::uint8_t>& wav) {
  const auto samples = zc_audio::decode_wav_to_16k(wav);
  std::vector<int> out;
  for (std::size_t i = 8000; i < samples.size(); i += 16000)
    out.push_back(static_cast<int>(std::lround(samples[i] * 100)));
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(PausedAudio, JoinsClosedSegmentsAndBufferedSamples) {
  zc_test::TempDir dir;
  zc_recorder::SegmentWriter writer(dir / "rec", 0, 0, {16000, 16});
  PausedAudio ninety;  // 60 s closed, 30 s buffered
  ninety.segments = writer.push(numbered_seconds(0, 90));
  ninety.pending = numbered_seconds(60, 90);
  ninety.rate = 16000;
  ninety.bits = 16;
  ASSERT_EQ(ninety.segments.size(), 1u);
  PausedAudio ten{{}, numbered_seconds(0, 10), 16000, 16};

  EXPECT_EQ(seconds_of(ninety.wav()), range(0, 90));
  EXPECT_EQ(seconds_of(ninety.range_wav(50000, 70000)), range(50, 70));
  EXPECT_EQ(seconds_of(ninety.range_wav(10000, 20000)), range(10, 20));
  EXPECT_EQ(seconds_of(ten.wav()), range(0, 10));
  EXPECT_EQ(error_of([&] { ninety.range_wav(95000, 99000); }), "No audio recorded yet");
  EXPECT_EQ(error_of([&] { PausedAudio{{}, {}, 16000, 16}.wav(); }), "No audio recorded yet");
}

}  // namespace
}  // namespace zc_engine::session

namespace zc_engine::testing {
namespace {

TEST_F(EngineTest, APausedRecordingPlaysBackWhatItHasSoFar) {
  start();
  auto handle = record(spec({16000, 16}));
  const auto id = handle->id();
  for (int i = 0; i < 100; ++i) handle->push_audio(std::vector<float>(1600, 0.1f));
  auto review = [&] {
    return rt_.block_on([&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
      co_return co_await engine_->paused_audio_wav(id);
    });
  };
  EXPECT_EQ(error_of(review), "Pause this recording to review its audio");
  handle->set_paused(true);
  std::vector<std::uint8_t> wav;
  ASSERT_TRUE(eventually([&] {
    wav = review();
    return zc_audio::decode_wav_to_16k(wav).size() == 160000u;
  }));
  EXPECT_EQ(error_of([&] { rt_.block_on([&]() -> boost::asio::awaitable<void> {
                               co_await engine_->paused_audio_wav("missing");
                             }); }),
            "session missing is not active");
}

}  // namespace
}  // namespace zc_engine::testing
