#include "zc_audio/samples.hpp"

#include <algorithm>
#include <cmath>

namespace zc_audio {

std::size_t zero_non_finite(std::span<float> samples) noexcept {
  std::size_t replaced = 0;
  for (float& s : samples) {
    // A finite float times zero is zero; NaN and infinities give NaN. Branch-free, so it
    // vectorises on the hot intake path.
    const bool bad = (s * 0.0f) != 0.0f;
    replaced += bad;
    s = bad ? 0.0f : s;
  }
  return replaced;
}

std::int32_t pcm_sample(std::uint16_t bits, float x) {
  if (std::isnan(x)) return 0;
  const int depth = std::clamp<int>(bits, 1, 32);
  const double scale = std::ldexp(1.0, depth - 1);
  // Clamp in double before converting: an infinite or huge value must not overflow the integer.
  const double v = std::clamp(std::trunc(static_cast<double>(x) * scale), -scale, scale - 1.0);
  return static_cast<std::int32_t>(v);
}

std::int16_t f32_to_i16(float x) {
  if (std::isnan(x)) return 0;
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
