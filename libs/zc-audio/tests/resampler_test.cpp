/*
 * Drives the streaming resampler and the one-call resample_to_16k() with generated signals, and
 * checks sample counts, delay, tone level and rejection of high frequencies. Streaming output
 * appears in whole chunks, so the tests can predict exactly how many samples each push returns and
 * how many stay pending. Sine inputs come from sine() and are measured with tone_amplitude(),
 * after the first stretch of output has been skipped. Where the same input is cut differently,
 * results are compared bit for bit, not within a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "zc_audio/resampler.hpp"
#include "zc_audio/samples.hpp"
#include "zc_core/error.hpp"

namespace {

using zc_audio::resample_to_16k;
using zc_audio::StreamResampler;

std::vector<float> sine(double freq, double rate, std::size_t n, double amp) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * i / rate));
  }
  return out;
}

// Amplitude of the component at `freq` (single-bin DFT over whole periods).
double tone_amplitude(const std::vector<float>& x, double freq, double rate) {
  // Correlating with both cosine and sine makes the result independent of phase, so the
  // resampler's delay does not disturb it. A sine of amplitude A over n samples gives a magnitude
  // of A * n / 2, which the factor 2 / n turns back into A.
  double re = 0, im = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double ph = 2.0 * std::numbers::pi * freq * i / rate;
    re += x[i] * std::cos(ph);
    im += x[i] * std::sin(ph);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

TEST(StreamResampler, RefusesZeroRates) {
  for (auto [from, to] : {std::pair{0u, 16000u}, {16000u, 0u}, {0u, 0u}}) {
    // Caught by hand and not with EXPECT_THROW, so that the message can be compared; FAIL() is
    // reached only if nothing was thrown.
    try {
      StreamResampler::between(from, to);
      FAIL() << from << " -> " << to;
    } catch (const zc_core::Error& e) {
      EXPECT_STREQ(e.what(), "Audio sample rates must be positive");
    }
  }
  EXPECT_THROW(StreamResampler(0), zc_core::Error);
}

TEST(StreamResampler, EqualRatesPassThrough) {
  StreamResampler s(16000);
  // A unit of 0 marks the pass-through case. Samples then come back at once and unchanged, even
  // -1.5, which lies beyond full scale.
  EXPECT_EQ(s.unit_in(), 0u);
  EXPECT_TRUE(s.push({}).empty());
  const std::vector<float> in{0.25f, -1.5f, 0.0f};
  EXPECT_EQ(s.push(in), in);
  EXPECT_EQ(s.pending(), 0u);
}

TEST(StreamResampler, ChunkAndUnitSizes) {
  const struct {
    std::uint32_t from, to;
    std::size_t chunk, unit_in, unit_out;
  } cases[] = {
      {48000, 16000, 480, 240, 80}, {44100, 16000, 441, 441, 160}, {32000, 16000, 320, 160, 80},
      {24000, 16000, 240, 120, 80}, {22050, 16000, 220, 441, 320}, {8000, 16000, 80, 40, 80},
      {50, 16000, 1, 1, 320},
  };
  // The expected chunk is a hundredth of the input rate, rounded down but at least 1: 22050 gives
  // 220 and 50 gives 1. The units keep the exact ratio of the rates, 441:320 for 22050 to 16000,
  // so a unit can be longer than a chunk.
  for (const auto& c : cases) {
    auto s = StreamResampler::between(c.from, c.to);
    EXPECT_EQ(s.chunk(), c.chunk) << c.from;
    EXPECT_EQ(s.unit_in(), c.unit_in) << c.from;
    EXPECT_EQ(s.unit_out(), c.unit_out) << c.from;
  }
}

TEST(StreamResampler, FirstPushesAndSteadyState48k) {
  StreamResampler s(48000);
  const std::vector<float> block(100, 0.1f);
  // 300 samples already fill a unit of 240, yet nothing comes out before a whole chunk of 480 is
  // there. The fifth push makes 500: 480 are used and 20 wait.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.push(block).empty()) << i;
  EXPECT_EQ(s.push(block).size(), 160u);
  EXPECT_EQ(s.pending(), 20u);
  // From then on every whole chunk of 480 gives exactly 160.
  const std::vector<float> chunk(480, 0.1f);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.push(chunk).size(), 160u);
    EXPECT_EQ(s.pending(), 20u);
  }
  // The 20 waiting samples complete this push to 4800, ten chunks, so nothing is left over.
  EXPECT_EQ(s.push(std::vector<float>(4800 - 20, 0.0f)).size(), 1600u);
  EXPECT_EQ(s.pending(), 0u);
}

TEST(StreamResampler, FirstPushesAndSteadyState44k) {
  StreamResampler s(44100);
  const std::vector<float> block(100, 0.1f);
  std::size_t out = 0;
  for (std::size_t i = 1; i <= 30; ++i) {
    out += s.push(block).size();
    // Integer division from left to right counts the whole units so far: after push 5, 500 / 441 =
    // 1 unit, so 160 samples out and 59 pending.
    EXPECT_EQ(out, i * 100 / 441 * 160) << "after push " << i;
    EXPECT_EQ(s.pending(), i * 100 % 441);
  }
  StreamResampler t(44100);
  EXPECT_TRUE(t.push(std::vector<float>(440, 0.0f)).empty());
  // One sample short of a unit gives nothing; the next one releases all 160.
  EXPECT_EQ(t.push(std::vector<float>(1, 0.0f)).size(), 160u);
  EXPECT_EQ(t.push(std::vector<float>(441 * 100, 0.0f)).size(), 16000u);
}

TEST(StreamResampler, OutputDoesNotDependOnBlockSizes) {
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
    const auto in = sine(440.0, rate, rate / 2, 0.4);
    StreamResampler whole(rate);
    const auto expected = whole.push(in);
    StreamResampler pieces(rate);
    std::vector<float> got;
    // 37 divides none of the chunk or unit sizes, so the cuts fall at ever different places within
    // a unit. An unfinished tail stays pending in both resamplers, and the outputs still have
    // equal length.
    for (std::size_t i = 0; i < in.size(); i += 37) {
      const auto n = std::min<std::size_t>(37, in.size() - i);
      const auto part = pieces.push(std::span(in).subspan(i, n));
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected) << rate;
  }
}

TEST(StreamResampler, DelayIsHalfAnOutputUnit) {
  for (auto [rate, delay] : {std::pair{48000u, 40u}, {44100u, 80u}}) {
    StreamResampler s(rate);
    std::vector<float> in(rate, 0.0f);
    // A single impulse at sample 0 makes the index of the output's peak equal to the delay: 80 / 2
    // = 40 at 48 kHz and 160 / 2 = 80 at 44.1 kHz.
    in[0] = 1.0f;
    const auto out = s.push(in);
    const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
    EXPECT_EQ(peak, delay) << rate;
  }
}

TEST(StreamResampler, KeepsToneFrequencyAndLevel) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    for (double freq : {440.0, 1000.0, 3000.0, 6000.0}) {
      StreamResampler s(rate);
      const auto out = s.push(sine(freq, rate, rate * 2, 0.5));
      // Skip the run-in; analyse one second, a whole number of periods of every test tone.
      const std::vector<float> steady(out.begin() + 8000, out.begin() + 24000);
      EXPECT_NEAR(tone_amplitude(steady, freq, 16000), 0.5, 0.5 * 0.012) << rate << " " << freq;
      // 10 Hz away also fits whole periods into the second, so a pure tone measures as nothing
      // there and only distortion or leakage would show.
      EXPECT_LT(tone_amplitude(steady, freq + 10, 16000), 1e-3) << rate << " " << freq;
      if (freq == 1000.0) {
        // A sine of amplitude 0.5 has an RMS of 0.354, about -9.03 dB.
        EXPECT_NEAR(zc_audio::rms_db(steady), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.02);
        // Zero crossings: two per period.
        int crossings = 0;
        for (std::size_t i = 1; i < steady.size(); ++i) {
          crossings += (steady[i - 1] < 0) != (steady[i] < 0);
        }
        // 1000 periods give 2000 sign changes; one may fall just outside the window.
        EXPECT_NEAR(crossings, 2000, 1);
      }
    }
  }
}

// Pairs whose units have an odd number of bins on one side or the other (the transforms work on
// pairs of bins), up- as well as downsampling: each keeps a tone and its level, puts nothing beside
// it, and gives the same samples however its input is cut into pushes.
TEST(StreamResampler, OddUnitPairsKeepToneAndLevelInAnyBlocks) {
  struct Case {
    std::uint32_t from, to;
    std::size_t unit_in, unit_out;
  };
  for (const Case c : {Case{11025, 16000, 441, 640},  // odd kept bins, upsampling
                       Case{16000, 44100, 160, 441},  // odd output unit
                       Case{16000, 48000, 80, 240}, Case{22050, 16000, 441, 320},
                       Case{32000, 16000, 160, 80}}) {
    const auto in = sine(1000.0, c.from, c.from * 2, 0.5);
    auto whole = StreamResampler::between(c.from, c.to);
    ASSERT_EQ(whole.unit_in(), c.unit_in) << c.from << " " << c.to;
    ASSERT_EQ(whole.unit_out(), c.unit_out) << c.from << " " << c.to;
    const auto out = whole.push(in);
    // The window below ends 1.25 seconds in, so a shorter output must stop the test before the
    // iterators run past its end.
    ASSERT_GE(out.size(), c.to * 3 / 2) << c.from << " " << c.to;
    // Past the run-in, one second: a whole number of periods.
    const std::vector<float> steady(out.begin() + c.to / 4, out.begin() + c.to / 4 + c.to);
    EXPECT_NEAR(tone_amplitude(steady, 1000.0, c.to), 0.5, 0.5 * 0.012) << c.from << " " << c.to;
    EXPECT_LT(tone_amplitude(steady, 1010.0, c.to), 1e-3) << c.from << " " << c.to;

    auto cut = StreamResampler::between(c.from, c.to);
    std::vector<float> pieces;
    // Push sizes grow 1, 4, 13, 40, 121 and so on, from far below a unit to many units. `at` moves
    // on by the old step before the step grows; the last push is clipped to what remains.
    for (std::size_t at = 0, step = 1; at < in.size(); at += step, step = step * 3 + 1) {
      const std::size_t n = std::min(step, in.size() - at);
      const auto part = cut.push(std::span(in).subspan(at, n));
      pieces.insert(pieces.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pieces, out) << c.from << " " << c.to;
  }
}

TEST(StreamResampler, RemovesContentAboveTheNewNyquist) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    for (double freq : {8500.0, 12000.0, 20000.0}) {
      StreamResampler s(rate);
      const auto out = s.push(sine(freq, rate, rate, 0.9));
      // A tone that starts abruptly has energy at other frequencies too, some of it below 8 kHz,
      // so the first quarter second is left out.
      const std::vector<float> steady(out.begin() + 4000, out.end());
      // The input lies near -3.9 dB, so this asks for about 76 dB of attenuation. Without it, 12
      // kHz would fold back to 4 kHz.
      EXPECT_LT(zc_audio::rms_db(steady), -80.0) << rate << " " << freq;
    }
  }
}

TEST(ResampleTo16k, ExactLengths) {
  EXPECT_EQ(resample_to_16k(std::vector<float>(48000, 0.1f), 48000).size(), 16000u);
  EXPECT_EQ(resample_to_16k(std::vector<float>(441, 0.1f), 44100).size(), 160u);
  // Unlike a push, the one-call form also gives output for an incomplete last unit: 1000 * 160 /
  // 441 = 362.8, rounded down.
  EXPECT_EQ(resample_to_16k(std::vector<float>(1000, 0.1f), 44100).size(), 362u);
  EXPECT_TRUE(resample_to_16k({}, 48000).empty());
  const std::vector<float> same{0.5f, -0.25f};
  EXPECT_EQ(resample_to_16k(same, 16000), same);
  EXPECT_THROW(resample_to_16k(same, 0), zc_core::Error);
}

TEST(ResampleTo16k, ConstantStaysConstantAfterRunIn) {
  const auto out = resample_to_16k(std::vector<float>(48000, 0.5f), 48000);
  // 200 samples at each end are skipped, because the signal's sudden start and end disturb the
  // level there.
  for (std::size_t i = 200; i < out.size() - 200; ++i) ASSERT_NEAR(out[i], 0.5f, 1e-4f) << i;
}

}  // namespace
