/*
 * Pins the sample helpers and the dropout detector at their edges: full scale, values that are not
 * finite, empty input, thresholds and block borders. The detector tests feed windows with a known
 * share of zeros and follow its state from push to push, so the order of the pushes within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "zc_audio/dropout_detector.hpp"
#include "zc_audio/samples.hpp"

namespace {

using namespace zc_audio;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Samples, PcmSample) {
  // The 16-bit rows fix the scale at 32768 with truncation towards zero: 0.5 gives 16384 and
  // -0.99999 gives -32767, where rounding would give -32768. Only 1.0 has to be clamped to fit, as
  // the positive range is one shorter.
  const struct {
    std::uint16_t bits;
    float x;
    std::int32_t expected;
  } cases[] = {
      {16, 1.0f, 32767},       {16, -1.0f, -32768},
      {16, -2.0f, -32768},     {16, 0.5f, 16384},
      {16, -0.99999f, -32767}, {16, 1e-6f, 0},
      {24, 1.0f, 8388607},     {24, -1.0f, -8388608},
      {24, 0.25f, 2097152},    {16, kNaN, 0},
      {24, kInf, 0},           {24, -kInf, 0},
      {32, 1.0f, 2147483647},  {32, -1.0f, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcm_sample(c.bits, c.x), c.expected) << c.bits << " " << c.x;
  }
}

TEST(Samples, F32ToI16) {
  // The scale here is 32767, not pcm_sample()'s 32768: 0.5 gives 16383.5, cut to 16383, and -1.0
  // gives -32767. The two conversions are not interchangeable.
  const std::pair<float, std::int16_t> cases[] = {
      {1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767}, {-3.0f, -32767}, {0.5f, 16383},
      {-0.5f, -16383}, {kNaN, 0},       {0.0f, 0},     {kInf, 0},       {-kInf, 0},
  };
  for (auto [x, expected] : cases) EXPECT_EQ(f32_to_i16(x), expected) << x;
}

TEST(Samples, RmsDb) {
  EXPECT_EQ(rms_db({}), -120.0f);
  EXPECT_EQ(rms_db(std::vector<float>(100, 0.0f)), -120.0f);
  // 1e-7 would be -140 dB; the floor of -120 holds for it as for silence and empty input.
  EXPECT_EQ(rms_db(std::vector<float>(100, 1e-7f)), -120.0f);
  EXPECT_FLOAT_EQ(rms_db(std::vector<float>(100, 1.0f)), 0.0f);
  EXPECT_NEAR(rms_db(std::vector<float>(100, 0.5f)), -6.0206f, 1e-4);
  EXPECT_NEAR(rms_db(std::vector<float>(100, -0.5f)), -6.0206f, 1e-4);
  // Double-precision sums keep tiny contributions over long buffers.
  EXPECT_NEAR(rms_db(std::vector<float>(10'000'000, 0.001f)), -60.0f, 1e-3);
}

TEST(Samples, ZeroNonFiniteKeepsEveryFiniteSample) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<float> s = {0.5f, nan, -inf, inf, -0.25f, tiny, 3e38f, -nan};
  // The two NaNs and two infinities count; the denormal and 3e38, just within float's range, must
  // survive.
  EXPECT_EQ(zero_non_finite(s), 4u);
  EXPECT_EQ(s, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, -0.25f, tiny, 3e38f, 0.0f}));
  EXPECT_EQ(zero_non_finite({}), 0u);

  // Long buffers are scanned in blocks: bad samples at block edges and in the tail are all found.
  std::vector<float> longer(1000, 0.125f);
  const std::size_t bad_at[] = {0, 63, 64, 127, 640, 959, 960, 999};
  // Even positions get -inf and odd ones NaN, so both kinds occur.
  for (const std::size_t i : bad_at) longer[i] = (i % 2) ? nan : -inf;
  EXPECT_EQ(zero_non_finite(longer), std::size(bad_at));
  for (std::size_t i = 0; i < longer.size(); ++i) {
    const bool was_bad = std::find(std::begin(bad_at), std::end(bad_at), i) != std::end(bad_at);
    EXPECT_EQ(longer[i], was_bad ? 0.0f : 0.125f) << i;
  }
}

TEST(Samples, IsAllZero) {
  EXPECT_TRUE(is_all_zero({}));
  // Tiny values of either sign pass as zero; the next line shows that 1e-7 no longer does.
  EXPECT_TRUE(is_all_zero(std::vector<float>{0.0f, -0.0f, 9e-8f, -9e-8f}));
  EXPECT_FALSE(is_all_zero(std::vector<float>{0.0f, 1e-7f}));
  EXPECT_FALSE(is_all_zero(std::vector<float>{-0.3f}));
}

std::vector<float> window_with_zeros(std::size_t n, std::size_t zeros) {
  std::vector<float> v(n, 0.01f);
  // Spreads the zeros evenly, alternating -0.0 and 0.0. `zeros` must not exceed `n`, or the
  // spacing becomes 0 and every zero lands on the first sample. For 12001 in 80000 the spacing is
  // 6.
  for (std::size_t i = 0; i < zeros; ++i) v[i * (n / zeros)] = (i % 2) ? 0.0f : -0.0f;
  return v;
}

TEST(DropoutDetector, ReportsTheStartOfADropoutOnce) {
  DropoutDetector d(80000);
  const auto silent = window_with_zeros(80000, 12001);  // just over 15 %
  // 64,000 samples do not fill the window, so there is no verdict yet, whatever they contain.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(d.push(std::span(silent).subspan(i * 16000, 16000))) << i;
  }
  EXPECT_TRUE(d.push(std::span(silent).subspan(64000, 16000)));  // fifth block: the verdict
  EXPECT_TRUE(d.silent());
  EXPECT_FALSE(d.push(silent));                          // still silent: nothing new
  const auto exactly = window_with_zeros(80000, 12000);  // exactly 15 % is not silent
  // The return to sound is not reported, but it re-arms the detector for the next dropout.
  EXPECT_FALSE(d.push(exactly));
  EXPECT_FALSE(d.silent());
  EXPECT_TRUE(d.push(silent));  // re-armed
}

TEST(DropoutDetector, ABlockCrossingTheWindowCountsWhole) {
  DropoutDetector d(80000);
  EXPECT_FALSE(d.push(std::vector<float>(70000, 0.1f)));
  // 70,000 sound + 20,000 zeros = 22 % of 90,000.
  EXPECT_TRUE(d.push(std::vector<float>(20000, 0.0f)));
  EXPECT_TRUE(d.silent());
  // 10,000 zeros among 80,000: sound again, and no report.
  EXPECT_FALSE(d.push(window_with_zeros(80000, 10000)));
  EXPECT_FALSE(d.silent());
}

}  // namespace
