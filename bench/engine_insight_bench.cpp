// The word count the live insight loop runs at every check: 2,000 pending events of English
// sentences, and of Chinese text, beside a plain byte scan of the same texts. "allocs" counts
// the heap allocations made inside the timed loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "generated_text.hpp"
#include "zc_engine/session/insight_loop.hpp"

// The replaced operator new takes its memory from malloc, so free is the matching release; GCC
// sees only the delete expressions of the inlined library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::vector<zc_core::TranscriptEvent> pending(bool chinese) {
  std::mt19937_64 rng(7);
  const auto vocabulary = make_vocabulary_of(rng);
  std::vector<zc_core::TranscriptEvent> events(2000);
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& e = events[i];
    e.start_ms = static_cast<std::int64_t>(i) * 3000;
    if (chinese) {
      for (int k = 0; k < 20; ++k) e.text += "我们讨论预算和进度，";
    } else {
      e.text = make_sentence(vocabulary, rng, 30);
    }
  }
  return events;
}

void BM_PendingWords(benchmark::State& state) {
  const auto events = pending(state.range(0) == 1);
  std::uint64_t words = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    words = zc_engine::session::pending_words(events);
    benchmark::DoNotOptimize(words);
  }
  state.counters["allocs"] = static_cast<double>(g_allocs.load() - before);
  state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_PendingWords)->Arg(0)->Arg(1)->ArgNames({"chinese"})->Unit(benchmark::kMicrosecond);

// The floor: reading every byte once and counting spaces.
void BM_ByteScan(benchmark::State& state) {
  const auto events = pending(state.range(0) == 1);
  for (auto _ : state) {
    std::uint64_t spaces = 0;
    for (const auto& e : events)
      for (const char c : e.text) spaces += c == ' ';
    benchmark::DoNotOptimize(spaces);
  }
}
BENCHMARK(BM_ByteScan)->Arg(0)->Arg(1)->ArgNames({"chinese"})->Unit(benchmark::kMicrosecond);

}  // namespace
