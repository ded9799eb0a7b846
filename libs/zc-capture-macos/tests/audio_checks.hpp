#pragma once
// Measures of captured sound for the capture tests: tone frequency and level, burst onsets,
// silent stretches, envelopes.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace zc_capture_test {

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

// Frequency of a steady tone from its zero crossings, interpolated between samples.
inline double tone_frequency(std::span<const float> s, double rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double t = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0;
}

// Starts of loud stretches: the first sample of each run above `threshold` that follows at least
// `quiet` samples at or below it.
inline std::vector<std::size_t> onsets(std::span<const float> s, float threshold, std::size_t quiet) {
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
