// Starting a recording from the Record view, side by side in one run over one engine:
// - page: the click's command ("start_app_session" as the Record button sends it) from the page's
//   script until its {"session", "warnings"} answer is back in the page;
// - engine: zc_engine::Engine::start_session_opts alone with the same options.
// Every iteration records a fresh application of the in-process capture; the recording is stopped
// and awaited outside the timed part.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "wait_until.hpp"
#include "window_fixture.hpp"
#include "zc_engine/engine.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using harkwell_desktop::window_testing::WindowTest;

class BenchWindow : public WindowTest {
 public:
  void TestBody() override {}
  void start() {
    WindowTest::start_desktop();
    page("const m = await import('harkwell://app/ipc.js'); return 'ok';");
  }
  // Adds an application to record and answers its id.
  std::string next_app() {
    const std::string id = "bench.app." + std::to_string(apps_++);
    capture_->add_app({id, std::nullopt, "Bench " + id, std::nullopt, {}, {}, true, false});
    return id;
  }
  // The page's round trip in milliseconds, and the new recording's id.
  std::pair<double, std::string> start_from_page(const std::string& app) {
    const auto out = nlohmann::json::parse(page(
        "const t0 = performance.now();"
        "const r = await ipc.invoke('start_app_session', {appId: '" + app +
        "', mode: 'live', mutePlayback: true});"
        "return {ms: performance.now() - t0, id: r.session.id};"));
    return {out["ms"].get<double>(), out["id"].get<std::string>()};
  }
  void finish(const std::string& id) {
    engine_->stop_session(id, "user");
    wait_until([&] { return !engine_->is_active(id); }, 30s, "recording " + id + " to finish");
  }
  std::shared_ptr<zc_engine::Engine> engine() const { return engine_; }

 private:
  int apps_ = 0;
};

BenchWindow& window() {
  static BenchWindow* w = [] {
    auto* made = new BenchWindow();
    made->start();
    return made;
  }();
  return *w;
}

void BM_StartFromPage(benchmark::State& state) {
  auto& w = window();
  for (auto _ : state) {
    const auto app = w.next_app();
    const auto [ms, id] = w.start_from_page(app);
    state.SetIterationTime(ms / 1000.0);
    state.PauseTiming();
    w.finish(id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartFromPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_StartSessionOptsAlone(benchmark::State& state) {
  auto& w = window();
  auto engine = w.engine();
  for (auto _ : state) {
    const auto app = w.next_app();
    zc_engine::StartOptions options;
    options.source = zc_core::MacApp{app};
    options.mute_playback = true;
    const auto t0 = std::chrono::steady_clock::now();
    const auto started = engine->start_session_opts(options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(took.count());
    state.PauseTiming();
    w.finish(started.row.id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartSessionOptsAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The desktop goes on the UI thread before the thread ends.
  delete &window();
  return 0;
}
