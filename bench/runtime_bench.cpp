// Hot paths of the runtime: broadcast fan-out to eight receivers (the engine's event channel)
// and the non-blocking try_send that capture threads call for every audio block.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zc_runtime/broadcast.hpp"
#include "zc_runtime/queue.hpp"
#include "zc_runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace zc_runtime;

// One sender task, eight receiver tasks on a four-thread runtime; capacity 4096 as the engine
// uses. Items/s is messages sent per second; every receiver reads each (lags are counted).
void BM_BroadcastFanOut8(benchmark::State& state) {
  constexpr int kReceivers = 8;
  const int messages = static_cast<int>(state.range(0));
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  rt.start();
  std::uint64_t lagged = 0;
  for (auto _ : state) {
    BroadcastSender<std::uint64_t> tx(4096);
    std::atomic<std::uint64_t> missed{0};
    std::vector<TaskHandle> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.push_back(rt.spawn([rx = tx.subscribe(), &missed]() mutable -> asio::awaitable<void> {
        for (;;) {
          try {
            benchmark::DoNotOptimize(co_await rx.receive());
          } catch (const Lagged& e) {
            missed += e.missed();
          } catch (const ChannelClosed&) {
            co_return;
          }
        }
      }));
    }
    rt.block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < messages; ++i) {
        tx.send(static_cast<std::uint64_t>(i));
        // Yield now and then as a real producer would between events.
        if ((i & 63) == 63) co_await asio::post(asio::use_awaitable);
      }
      tx.close();
      for (auto& r : receivers) co_await r.join();
    });
    lagged += missed.load();
  }
  state.SetItemsProcessed(state.iterations() * messages);
  state.counters["lagged_per_run"] =
      benchmark::Counter(static_cast<double>(lagged) / static_cast<double>(state.iterations()));
  // Messages that reached a receiver (8 per message sent, minus the ones overwritten unread).
  state.counters["delivered_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * messages * kReceivers - static_cast<double>(lagged),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BroadcastFanOut8)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// try_send into a bounded queue of 4096 with nobody waiting (the common case: the session loop
// is busy); the queue is drained outside the timed region.
void BM_TrySendNoWaiter(benchmark::State& state) {
  auto [tx, rx] = bounded_queue<std::uint64_t>(4096);
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (tx.try_send(i++) == TrySendResult::full) {
      state.PauseTiming();
      while (rx.try_receive()) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendNoWaiter);

// try_send on a full queue: the refusal path a capture thread takes under backpressure.
void BM_TrySendFull(benchmark::State& state) {
  auto [tx, rx] = bounded_queue<std::uint64_t>(4096);
  while (tx.try_send(0) == TrySendResult::sent) {
  }
  for (auto _ : state) benchmark::DoNotOptimize(tx.try_send(1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendFull);

// try_send from a foreign thread while a runtime task receives: includes waking the receiver.
// Time per iteration is the sender's cost per message.
void BM_TrySendWithLiveReceiver(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  rt.start();
  auto [tx, rx] = bounded_queue<std::uint64_t>(4096);
  std::atomic<std::uint64_t> got{0};
  auto consumer = rt.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    try {
      for (;;) {
        benchmark::DoNotOptimize(co_await rx.receive());
        got.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (const ChannelClosed&) {
    }
  });
  std::uint64_t i = 0;
  std::uint64_t full = 0;
  for (auto _ : state) {
    while (tx.try_send(i) == TrySendResult::full) {
      ++full;
      std::this_thread::yield();  // a capture thread would drop or count, not spin on the lock
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["full_retries"] = benchmark::Counter(static_cast<double>(full));
  { auto gone = std::move(tx); }
  rt.block_on([&]() -> asio::awaitable<void> { co_await consumer.join(); });
}
BENCHMARK(BM_TrySendWithLiveReceiver)->UseRealTime();

}  // namespace
