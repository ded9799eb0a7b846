#pragma once
// Made-up voiceprints for the speaker benchmarks: random unit vectors as voices, and noisy
// copies of them as the turns and samples of those voices.
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

inline std::vector<float> random_voiceprint(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(dim);
  float sq = 0;
  for (auto& x : v) {
    x = n(rng);
    sq += x * x;
  }
  for (auto& x : v) x /= std::sqrt(sq);
  return v;
}

inline std::vector<float> near_voiceprint(std::mt19937& rng, const std::vector<float>& v,
                                          float noise) {
  std::normal_distribution<float> n(0, noise);
  auto out = v;
  for (auto& x : out) x += n(rng);
  return out;
}
