#pragma once
// Made-up voiceprints for the speaker benchmarks: random unit vectors as voices, noisy copies of
// them as the turns and samples of those voices, and a stored library of such voices.
#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zc_store/store.hpp"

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

// A library of `count` voices named "Voice <n>", each with `samples` samples of `model` near its
// own random voiceprint. The voices' ids and voiceprints, in the same order.
struct BenchVoices {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> voiceprints;
};
inline BenchVoices add_bench_voices(zc_store::Store& store, std::mt19937& rng, std::size_t dim,
                                    const std::string& model, int count, int samples) {
  BenchVoices out;
  for (int p = 0; p < count; ++p) {
    out.ids.push_back(store.create_voice_profile("Voice " + std::to_string(p)));
    out.voiceprints.push_back(random_voiceprint(rng, dim));
    for (int s = 0; s < samples; ++s)
      store.add_voice_sample(out.ids.back(), model, near_voiceprint(rng, out.voiceprints.back(), 0.03f),
                             std::nullopt, true);
  }
  return out;
}
