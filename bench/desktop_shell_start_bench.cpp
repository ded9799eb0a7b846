// The desktop program's start beside a bare WebKitGTK hello window (webview_hello_ref.c), both
// started on the benchmark's private X server: spawn to the window mapped and to "status"
// answered, then the idle CPU of both, side by side, with their web processes.
#include <benchmark/benchmark.h>

#include <thread>

#include "shell/figures.hpp"
#include "shell/program_start.hpp"
#include "shell/ui_host.hpp"
#include "zc_test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace shell_bench::figures;
using shell_bench::UiHost;

// An odd count: our program starts first in rounds 0, 2 and 4, the hello window in rounds 1 and 3.
// The last round also leaves both programs up for the idle measurement.
constexpr int kStarts = 5;

// Builds the environment one program is started with. An inherited ZC_DATA_DIR is dropped first,
// so the result holds at most one entry for it; an empty data_dir leaves the variable out, which
// is how the hello window is started.
std::vector<std::string> program_env(const std::filesystem::path& data_dir) {
  auto env = UiHost::get().session().child_env();
  std::erase_if(env, [](const std::string& e) { return e.rfind("ZC_DATA_DIR=", 0) == 0; });
  if (!data_dir.empty()) env.push_back("ZC_DATA_DIR=" + data_dir.string());
  return env;
}

void BM_ProgramStartAndIdle(benchmark::State& state) {
  for (auto _ : state) {
    const auto& display = UiHost::get().session().display();
    std::vector<double> mapped, ready, ref_mapped, ref_ready;
    std::vector<double> idle(2, 0.0);
    for (int round = 0; round < kStarts; ++round) {
      // A new folder each round, so no start finds data left by an earlier one. It is declared
      // inside the loop and outlives the stop_program calls below, so it is not removed before
      // they run.
      zc_test::TempDir data("zc-bench-shell-start");
      const auto start_ours = [&] {
        return shell_bench::start_and_watch(display, {ZC_DESKTOP_EXE}, program_env(data.path()),
                                            {data.path()});
      };
      const auto start_ref = [&] {
        return shell_bench::start_and_watch(display, {ZC_WEBVIEW_HELLO_EXE}, program_env({}), {});
      };
      // Alternating which starts first, so neither always meets the other's start-up.
      shell_bench::Started ours, ref;
      if (round % 2 == 0) {
        ours = start_ours();
        ref = start_ref();
      } else {
        ref = start_ref();
        ours = start_ours();
      }
      mapped.push_back(ours.mapped_ms);
      ready.push_back(ours.ready_ms);
      ref_mapped.push_back(ref.mapped_ms);
      ref_ready.push_back(ref.ready_ms);
      if (round == kStarts - 1) {
        // Both idle side by side, once their pages have settled.
        std::this_thread::sleep_for(3s);
        // Filled in the last round only. The order of the pids fixes the order of the shares:
        // idle[0] is ours, idle[1] the hello window's.
        idle = shell_bench::idle_cpu_share({ours.pid, ref.pid}, 10s);
      }
      shell_bench::stop_program(ours.pid);
      shell_bench::stop_program(ref.pid);
    }
    line("\nstart of harkwell-desktop beside a bare hello window, median of %d starts each:", kStarts);
    line("  ready = ours: local API GET /v1/status answered 200 (polled every 2 ms); "
         "hello: its page's first fetch reached the scheme handler");
    // Each series gets its own median, so the printed difference is between two medians, not the
    // median of per-round differences. With medians of 420 ms and 300 ms, the line shows +120 ms
    // and meets the 150 ms target.
    const double m = median(mapped), rm = median(ref_mapped), r = median(ready), rr = median(ref_ready);
    line("  %-44s ours %9.1f ms | hello %9.1f ms | +%.1f ms (target <= +150 ms) %s",
         "spawn -> window mapped", m, rm, m - rm, verdict(m - rm <= 150));
    line("  %-44s ours %9.1f ms | hello %9.1f ms | +%.1f ms (target <= +1000 ms) %s",
         "spawn -> status answered", r, rr, r - rr, verdict(r - rr <= 1000));
    // Unlike the two start figures, this verdict looks at our share alone; the hello window's is
    // printed for comparison.
    line("  %-44s ours %9.3f %% | hello %9.3f %% (target <= 1 %% of a core) %s",
         "idle CPU over 10 s, program + web processes", idle[0], idle[1], verdict(idle[0] <= 1.0));
    state.counters["mapped_ms"] = m;
    state.counters["hello_mapped_ms"] = rm;
    state.counters["ready_ms"] = r;
    state.counters["hello_ready_ms"] = rr;
    state.counters["idle_pct"] = idle[0];
    state.counters["hello_idle_pct"] = idle[1];
  }
}
// One iteration is enough because the body repeats the starts itself. Its reported time also
// covers the waits, so the results are in the counters and printed lines.
BENCHMARK(BM_ProgramStartAndIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
