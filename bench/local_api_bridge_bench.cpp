// The PCM stream's reader on the bridge's audio thread, with its queue full (every chunk
// dropped), beside a bare copy of the same chunk: the reader's cost over the copy it must make.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "zc_local_api/bridge_routes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 480;  // 10 ms at 48 kHz

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p999_us"] = us[std::min(us.size() - 1, us.size() * 999 / 1000)];
  state.counters["max_us"] = us.back();
}

void BM_ReaderFullQueue(benchmark::State& state) {
  auto [sender, receiver] =
      zc_runtime::bounded_queue<zc_local_api::bridge::Chunk>(zc_local_api::bridge::kQueueChunks);
  auto read = zc_local_api::bridge::reader(std::move(sender));
  const std::vector<std::int16_t> chunk(kChunk, 1000);
  for (std::size_t i = 0; i < zc_local_api::bridge::kQueueChunks; ++i) read(chunk);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    read(chunk);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
}
BENCHMARK(BM_ReaderFullQueue)->Iterations(200000);

void BM_BareCopy(benchmark::State& state) {
  const std::vector<std::int16_t> chunk(kChunk, 1000);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::int16_t> copy(chunk.begin(), chunk.end());
    benchmark::DoNotOptimize(copy.data());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
}
BENCHMARK(BM_BareCopy)->Iterations(200000);

void BM_EncodeFrame(benchmark::State& state) {
  const std::vector<std::int16_t> chunk(kChunk, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(zc_local_api::bridge::encode(7, chunk));
}
BENCHMARK(BM_EncodeFrame);

}  // namespace
