// The browser-tab hot paths of the engine:
//  - ingest_tab_frame of one 100 ms frame (map lookup, sequence check, 16-bit conversion, the
//    waiting gate and the queue), on a recording whose queue is drained between rounds;
//  - adding a caption report to 5,000 caption stretches: at the end (reports in order) and in
//    the middle (a late report that must be sorted in);
//  - the caption coverage of a 15 s chunk against 5,000 stretches.
// Figures are per-call percentiles (p50, p99, max in microseconds).
#include <benchmark/benchmark.h>

#include <vector>

#include "../libs/zc-engine/src/session/page_captions.hpp"
#include "../libs/zc-engine/src/session/task.hpp"
#include "percentiles.hpp"
#include "zc_core/config/config.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"

namespace {

namespace session = zc_engine::session;

void BM_IngestTabFrame(benchmark::State& state) {
  zc_runtime::set_log_levels("warn");
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  rt.start();
  zc_test::TempDir dir("bench-tab");
  auto config = zc_core::config::Config{};
  config.service.env = "local";
  config.local_asr.online = false;
  zc_engine::EngineOptions options;
  options.capture = zc_test::InProcessCapture::create(0);
  auto engine = zc_engine::Engine::start_configured(rt.executor(), dir.path(), config, nullptr,
                                                    nullptr, std::nullopt, options);
  session::SessionSpec spec;
  spec.id = "bench-tab";
  spec.format = {16000, 16};
  auto [tx, rx] = zc_runtime::bounded_queue<session::SessionMsg>(session::kSessionQueueCapacity);
  auto handle = std::make_shared<session::SessionHandle>(spec, std::move(tx));
  engine->register_session(handle);

  std::vector<std::int16_t> frame(1600);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
  std::uint32_t seq = 0;
  double wall = 1.7e12;
  timed_us(
      state, [&] { benchmark::DoNotOptimize(engine->ingest_tab_frame(spec.id, seq, frame, wall)); },
      [&] {
        ++seq;
        wall += 100;
        while (rx.try_receive()) {  // the session's share
        }
      });
  engine->forget(spec.id);
  rt.stop();
}
BENCHMARK(BM_IngestTabFrame)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// 5,000 stretches of 2 s, 10 s apart.
session::CaptionRanges five_thousand() {
  session::CaptionRanges ranges;
  for (std::int64_t i = 0; i < 5000; ++i) ranges.emplace_back(i * 10000, i * 10000 + 2000);
  return ranges;
}

void BM_CaptionReport(benchmark::State& state) {
  const auto base = five_thousand();
  const std::int64_t at = state.range(0) ? 25'005'000 : 49'993'000;  // middle : extends the last
  auto ranges = base;
  timed_us(
      state, [&] { session::add_caption_report(ranges, at); }, [&] { ranges = base; });
}
BENCHMARK(BM_CaptionReport)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"middle"})
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

void BM_CaptionCoverage(benchmark::State& state) {
  const auto ranges = five_thousand();
  double share = 0;
  timed_us(
      state, [&] { share = session::caption_coverage(ranges, 25'000'000, 25'015'000); }, [] {});
  benchmark::DoNotOptimize(share);
}
BENCHMARK(BM_CaptionCoverage)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
