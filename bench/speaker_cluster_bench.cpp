// Speaker clustering on 192-float embeddings: turns of four voices assigned one by one, merges
// of a chain of clusters (each one close to its neighbours, so merges cascade), and the best of
// 500 profiles x 20 samples, each next to the rule taken literally where that is feasible.
#include <benchmark/benchmark.h>

#include <random>

#include "literal_cluster.hpp"
#include "zc_speaker/cluster.hpp"
#include "zc_speaker/similarity.hpp"

namespace {

using zc_speaker::cluster::Cluster;
using zc_speaker::cluster::Profile;
using zc_speaker::cluster::Thresholds;
using Vec = std::vector<float>;

constexpr std::size_t kDim = 192;

Vec random_unit(std::mt19937& rng) {
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  Vec v(kDim);
  for (float& x : v) x = gauss(rng);
  zc_speaker::normalize(v);
  return v;
}

Vec near(const Vec& centre, float spread, std::mt19937& rng) {
  std::normal_distribution<float> gauss(0.0f, spread / std::sqrt(static_cast<float>(kDim)));
  Vec v = centre;
  for (float& x : v) x += gauss(rng);
  zc_speaker::normalize(v);
  return v;
}

// N turns, from four voices in turn, each assigned to the growing list.
void BM_Assign(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(1);
  std::vector<Vec> voices;
  for (int v = 0; v < 4; ++v) voices.push_back(random_unit(rng));
  std::vector<Vec> turns;
  for (std::size_t i = 0; i < n; ++i) turns.push_back(near(voices[i % 4], 0.8f, rng));
  std::size_t clusters = 0;
  for (auto _ : state) {
    std::vector<Cluster> list;
    for (const auto& e : turns) zc_speaker::cluster::assign(list, "m", e, 3000, Thresholds{});
    clusters = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_Assign)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A random walk on the sphere: neighbours are close, far ends are not, and merges cascade along it.
std::vector<Cluster> chain(std::size_t n) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> speech(1, 100);
  std::vector<Cluster> out;
  Vec at = random_unit(rng);
  for (std::size_t i = 0; i < n; ++i) {
    at = near(at, 0.35f, rng);
    Cluster c;
    c.idx = static_cast<std::int64_t>(i) + 1;
    c.model = "m";
    c.sum = at;
    c.n = 1;
    c.speech_ms = 100 * speech(rng);
    out.push_back(std::move(c));
  }
  return out;
}

template <bool kLiteral>
void merge_bench(benchmark::State& state) {
  const auto start = chain(static_cast<std::size_t>(state.range(0)));
  std::size_t merges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto list = start;
    state.ResumeTiming();
    merges = kLiteral ? zc_speaker::literal::merge_all(list, Thresholds{}).size()
                      : zc_speaker::cluster::merge_all(list, Thresholds{}).size();
  }
  state.counters["merges"] = static_cast<double>(merges);
}
void BM_MergeAll(benchmark::State& state) {
  merge_bench<false>(state);
}
void BM_MergeAllLiteral(benchmark::State& state) {
  merge_bench<true>(state);
}
BENCHMARK(BM_MergeAll)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeAllLiteral)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

std::vector<Profile> profiles() {
  std::mt19937 rng(3);
  std::vector<Profile> out(500);
  for (std::size_t p = 0; p < out.size(); ++p) {
    out[p].id = std::to_string(p);
    const Vec voice = random_unit(rng);
    for (int s = 0; s < 20; ++s) out[p].samples.push_back(near(voice, 0.6f, rng));
  }
  return out;
}

template <bool kLiteral>
void best_bench(benchmark::State& state) {
  const auto list = profiles();
  std::mt19937 rng(4);
  const Vec e = near(list[123].samples[0], 0.5f, rng);
  for (auto _ : state) {
    if constexpr (kLiteral) {
      benchmark::DoNotOptimize(zc_speaker::literal::best(list, e));
    } else {
      benchmark::DoNotOptimize(zc_speaker::cluster::best(list, e));
    }
  }
}
void BM_Best(benchmark::State& state) {
  best_bench<false>(state);
}
void BM_BestLiteral(benchmark::State& state) {
  best_bench<true>(state);
}
BENCHMARK(BM_Best)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BestLiteral)->Unit(benchmark::kMicrosecond);

}  // namespace
