// The capture's real-time path: io_proc on a 512-frame stereo cycle, and our single-producer
// single-consumer ring beside boost::lockfree::spsc_queue<float> with a producer and a consumer
// thread moving 10 ms blocks.
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "zc_capture_macos/spsc_ring.hpp"
#include "zc_capture_macos/tap.hpp"

namespace {

using namespace zc_capture_macos;

// One IO cycle as the sound server's tap delivers it (512 stereo float frames), mixed to mono and
// pushed; the consumer's pop of the same samples is included. Run with repetitions for the median.
void BM_IoProc512(benchmark::State& state) {
  tap::Ctx ctx;
  ctx.scratch = std::make_unique<float[]>(tap::kScratchFrames);
  ctx.ring = std::make_shared<SpscRing>(96000);
  ctx.callbacks = std::make_shared<std::atomic<std::uint64_t>>(0);
  ctx.dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  ctx.channels = 2;
  std::vector<float> cycle(512 * 2);
  for (std::size_t i = 0; i < cycle.size(); ++i) cycle[i] = static_cast<float>(i % 97) / 97.0f;
  const AudioBuffer buffer{2, static_cast<std::uint32_t>(cycle.size() * sizeof(float)), cycle.data()};
  std::vector<float> out(512);
  for (auto _ : state) {
    tap::io_proc(std::span(&buffer, 1), &ctx);
    benchmark::DoNotOptimize(ctx.ring->pop(out));
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_IoProc512)->Repetitions(10)->ReportAggregatesOnly(true);

constexpr std::size_t kTotal = 48'000'000;  // 1000 s of 48 kHz mono
constexpr std::size_t kBlock = 480;         // 10 ms in
constexpr std::size_t kTake = 4800;         // 100 ms out, as the pump takes it

template <class Push, class Pop>
void two_threads(benchmark::State& state, Push push, Pop pop) {
  for (auto _ : state) {
    std::thread producer([&] {
      std::vector<float> block(kBlock, 0.5f);
      for (std::size_t sent = 0; sent < kTotal;) {
        const std::size_t n = push(block.data(), std::min(kBlock, kTotal - sent));
        sent += n;
        if (n == 0) std::this_thread::yield();
      }
    });
    std::vector<float> out(kTake);
    for (std::size_t got = 0; got < kTotal;) {
      const std::size_t n = pop(out.data(), kTake);
      got += n;
      if (n == 0) std::this_thread::yield();
    }
    producer.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_SpscRingTwoThreads(benchmark::State& state) {
  SpscRing ring(96000);
  two_threads(
      state, [&](const float* p, std::size_t n) { return ring.push({p, n}); },
      [&](float* p, std::size_t n) { return ring.pop({p, n}); });
}
BENCHMARK(BM_SpscRingTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoostSpscQueueTwoThreads(benchmark::State& state) {
  boost::lockfree::spsc_queue<float> queue(96000);
  two_threads(
      state, [&](const float* p, std::size_t n) { return queue.push(p, n); },
      [&](float* p, std::size_t n) { return queue.pop(p, n); });
}
BENCHMARK(BM_BoostSpscQueueTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
