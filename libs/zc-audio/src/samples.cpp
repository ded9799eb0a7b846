#include "zc_audio/samples.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zc_audio {

namespace {

// NaN and the infinities are the floats whose exponent bits are all set.
constexpr std::uint32_t kExponent = 0x7F800000u;

bool non_finite(float s) {
  return (std::bit_cast<std::uint32_t>(s) & kExponent) == kExponent;
}

}  // namespace

std::size_t zero_non_finite(std::span<float> samples) noexcept {
  // Audio is nearly always clean: scan read-only, in blocks of a fixed length the compiler turns
  // into vector code, and rewrite only a block that holds a bad sample.
  constexpr std::size_t kBlock = 64;
  std::size_t replaced = 0;
  const auto fix = [&](std::span<float> part) {
    for (float& s : part) {
      if (non_finite(s)) {
        s = 0.0f;
        ++replaced;
      }
    }
  };
  std::size_t at = 0;
  for (; at + kBlock <= samples.size(); at += kBlock) {
    const float* p = samples.data() + at;
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      bad |= static_cast<std::uint32_t>(non_finite(p[i]));
    }
    if (bad != 0) fix(samples.subspan(at, kBlock));
  }
  fix(samples.subspan(at));
  return replaced;
}

std::int32_t pcm_sample(std::uint16_t bits, float x) {
  // A non-finite sample is a fault, not a loud one: it must not become a full-scale click.
  if (!std::isfinite(x)) return 0;
  const int depth = std::clamp<int>(bits, 1, 32);
  // A shift, not ldexp: this runs for every sample written to the archive.
  const auto scale = static_cast<double>(std::uint64_t{1} << (depth - 1));
  // Clamp in double before converting: a huge value must not overflow the integer.
  const double v = std::clamp(std::trunc(static_cast<double>(x) * scale), -scale, scale - 1.0);
  return static_cast<std::int32_t>(v);
}

std::int16_t f32_to_i16(float x) {
  if (!std::isfinite(x)) return 0;
  const float v = std::trunc(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

float rms_db(std::span<const float> samples) {
  if (samples.empty()) return -120.0f;
  double sum = 0.0;
  for (const float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  if (rms <= 1e-6) return -120.0f;
  return static_cast<float>(20.0 * std::log10(rms));
}

bool is_all_zero(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) < 1e-7f; });
}

}  // namespace zc_audio
