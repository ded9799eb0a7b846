#pragma once
// Measures of captured sound for the capture tests: tone frequency and level, burst onsets,
// silent stretches, envelopes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <numeric>
#include <span>
#include <vector>

namespace zc_capture_test {

// n samples counting up from `from`: each one tells where it came from.
inline std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// RMS level in dB (full-scale sine: -3.01 dB).
inline double level_db(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return 10 * std::log10(sum / static_cast<double>(std::max<std::size_t>(s.size(), 1)) + 1e-20);
}

// Power of one frequency (Goertzel), relative to the signal's power: 1 for a pure tone.
inline double tone_share(std::span<const float> s, double freq, double rate) {
  const double w = 2 * std::numbers::pi * freq / rate;
  double re = 0, im = 0, total = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    re += s[i] * std::cos(w * static_cast<double>(i));
    im -= s[i] * std::sin(w * static_cast<double>(i));
    total += static_cast<double>(s[i]) * s[i];
  }
  const double power = (re * re + im * im) * 2 / static_cast<double>(s.size());
  return total > 0 ? power / total : 0;
}

// The highest tone share among windows of `window` samples that step by a fifth of a window: a
// real-time stream starved on a loaded machine may click, and the sound must stand clean somewhere.
inline double clean_tone_share(std::span<const float> s, double freq, double rate,
                               std::size_t window) {
  double best = 0;
  for (std::size_t at = 0; at + window <= s.size(); at += std::max<std::size_t>(window / 5, 1))
    best = std::max(best, tone_share(s.subspan(at, window), freq, rate));
  return best;
}

// Power at one frequency (Goertzel recursion).
inline double power_at(std::span<const float> s, double freq, double rate) {
  const double k = 2 * std::cos(2 * std::numbers::pi * freq / rate);
  double s1 = 0, s2 = 0;
  for (float x : s) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Frequency of the strongest tone between `lo` and `hi` Hz: the spectral peak, found in
// 0.25 Hz steps. Unlike counting zero crossings, a short dropout does not move it.
inline double tone_frequency(std::span<const float> s, double rate, double lo, double hi) {
  double best = lo, best_power = -1;
  for (double f = lo; f <= hi; f += 0.25) {
    const double p = power_at(s, f, rate);
    if (p > best_power) {
      best_power = p;
      best = f;
    }
  }
  return best;
}

// The median of the RMS levels (dB) of 50 ms windows: the level of a steady sound, untouched by
// a short dropout.
inline double steady_level_db(std::span<const float> s, double rate) {
  const auto window = static_cast<std::size_t>(rate / 20);
  std::vector<double> levels;
  for (std::size_t at = 0; at + window <= s.size(); at += window)
    levels.push_back(level_db(s.subspan(at, window)));
  if (levels.empty()) return -200;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2),
                   levels.end());
  return levels[levels.size() / 2];
}

// Starts of loud stretches: the first sample of each run above `threshold` that follows at least
// `quiet` samples at or below it.
inline std::vector<std::size_t> onsets(std::span<const float> s, float threshold,
                                       std::size_t quiet) {
  std::vector<std::size_t> out;
  std::size_t calm = quiet;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > threshold) {
      if (calm >= quiet) out.push_back(i);
      calm = 0;
    } else {
      ++calm;
    }
  }
  return out;
}

// The longest run of samples at or below `threshold` in magnitude.
inline std::size_t longest_quiet(std::span<const float> s, float threshold) {
  std::size_t best = 0, run = 0;
  for (float x : s) {
    run = std::fabs(x) <= threshold ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// RMS per window of `window` samples.
inline std::vector<double> envelope(std::span<const float> s, std::size_t window) {
  std::vector<double> out;
  for (std::size_t at = 0; at + window <= s.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += static_cast<double>(s[i]) * s[i];
    out.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return out;
}

inline double correlation(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb + 1e-30);
}

}  // namespace zc_capture_test
