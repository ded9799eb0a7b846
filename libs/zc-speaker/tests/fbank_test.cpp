#include "zc_speaker/fbank.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "speaker_fixture.hpp"
#include "zc_audio/resampler.hpp"

namespace zc_speaker::fbank {
namespace {

using testing::model_file;
using testing::read_f32;

std::vector<float> noise(std::size_t n, float level, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, level);
  std::vector<float> out(n);
  for (float& x : out) x = d(rng);
  return out;
}

TEST(Fbank, FramesFollowTheLength) {
  const Fbank fbank;
  const struct {
    std::size_t samples, frames;
  } cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}, {240000, 1498}};
  for (const auto& c : cases) {
    const auto out = fbank.compute(noise(c.samples, 0.1f, 1));
    EXPECT_EQ(out.size(), c.frames * kBands) << c.samples << " samples";
    EXPECT_EQ(Fbank::frames(c.samples), c.frames) << c.samples << " samples";
  }
}

TEST(Fbank, SilenceIsTheLogFloorEverywhere) {
  const auto out = Fbank().compute(std::vector<float>(16000, 0.0f));
  ASSERT_EQ(out.size(), 98 * kBands);
  for (float v : out) ASSERT_EQ(v, kLogFloor);
}

// The reference filterbank of the model generator (numpy, double-precision FFT) on noise, tones,
// a sweep, a quiet stretch and a silent one.
TEST(Fbank, EqualsTheReferenceWithin1e3) {
  const auto input = read_f32(model_file("fbank-input.f32"));
  const auto reference = read_f32(model_file("fbank-reference.f32"));
  ASSERT_EQ(input.size(), 48000u);
  const auto out = Fbank().compute(input);
  ASSERT_EQ(out.size(), reference.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < out.size(); ++i)
    worst = std::max(worst, std::abs(out[i] - reference[i]));
  EXPECT_LT(worst, 1e-3f);
}

TEST(Fbank, StaysFiniteForExtremeFiniteInput) {
  const float huge = std::numeric_limits<float>::max();
  const std::vector<std::vector<float>> inputs = {
      std::vector<float>(800, 1e30f),
      [&] {
        std::vector<float> v(800);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? huge : -huge;
        return v;
      }(),
      std::vector<float>(800, 1e-30f),
      noise(800, 1e18f, 3),
  };
  const Fbank fbank;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (float v : fbank.compute(inputs[i])) ASSERT_TRUE(std::isfinite(v)) << "input " << i;
  }
}

// Filterbanks and resamplers built, used and dropped on many threads at once all plan under the
// one FFTW planner lock; every result equals the one computed alone.
TEST(Fbank, ConcurrentLoadsAndCallsAgree) {
  const auto input = noise(48000, 0.2f, 5);
  const auto expected = Fbank().compute(input);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const Fbank fbank;
        auto resampler = zc_audio::StreamResampler::between(t % 2 ? 44100 : 48000, 16000);
        if (fbank.compute(input) != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zc_speaker::fbank
