#pragma once
// Latency benchmarks report percentiles, not means: `timed` runs `op` once per iteration and
// sets the counters p50_ms, p95_ms and max_ms; `timed_us` does the same for calls of a few
// microseconds, with p50_us, p99_us and max_us, running `between` untimed after each call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

// Sets p50_ms, p95_ms and max_ms from durations in milliseconds.
inline void report_ms(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
}

template <class Op>
void timed(benchmark::State& state, Op op) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    op();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report_ms(state, std::move(ms));
}

template <class Op, class Between>
void timed_us(benchmark::State& state, Op op, Between between) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    between();
    state.ResumeTiming();
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}
