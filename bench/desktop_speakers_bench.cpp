// "session_speakers" as the window asks it on the UI thread, beside the engine call alone: one
// recording of 20 speakers (half linked to voices, half left to suggestions) against 100 voices
// of 20 samples each. The command's share is the argument decoding and the list's JSON text.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/context.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/offline_config.hpp"
#include "zc_test/temp_dir.hpp"
#include "voiceprints.hpp"

namespace {

constexpr int kDim = 192;
// Given to both the library's voices and the recording's speakers, so the two sides carry the same
// model name.
const std::string kModel = "bench-model";

// Holds the data both benchmarks read. Member order matters: rt is declared first and destroyed
// last, and the engine is released before the folder its data lies in. The constructor leaves id
// and body ready, so neither benchmark builds its request while timed.
struct SpeakersWorld {
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-desktop-speakers-bench"};
  std::shared_ptr<zc_engine::Engine> engine;
  // A fixed seed gives the same voiceprints in each run. Every draw advances this one generator,
  // so reordering the calls that use it changes the data.
  std::mt19937 rng{7};
  std::string id;
  std::string body;

  SpeakersWorld() {
    zc_runtime::set_log_levels("error");
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data",
                                                 zc_test::offline_config(), nullptr, nullptr,
                                                 std::nullopt, options);
    auto& store = *engine->store();
    auto [voices, bases] = add_bench_voices(store, rng, kDim, kModel, 100, 20);
    const auto source = store.create_source({"mic", "Bench", {}, {}, {}, {}});
    id = store.begin_context_session(source, "off", 16000, 16, {},
                                     zc_core::context::ContextPhase::initial({}, std::nullopt),
                                     std::nullopt);
    store.set_status(id, "stopped", std::nullopt);
    std::vector<zc_store::voices::SpeakerRow> rows;
    for (int s = 1; s <= 20; ++s) {
      // Speakers 1 to 20 take voices 3, 6, ... 60: all different and inside the 100 available.
      // Speaker 4 is linked to voice 12, while speaker 5 only resembles voice 15 and has no link.
      const auto k = static_cast<std::size_t>(s * 3);
      std::optional<std::string> link;
      if (s % 2 == 0) link = voices[k];
      rows.push_back({id, s, kModel, near(bases[k]), 1, 3000, link, std::nullopt, s % 2 == 0});
    }
    store.save_speakers(rows);
    body = R"({"id":")" + id + R"("})";
  }
  ~SpeakersWorld() { rt.stop(); }

  std::vector<float> near(const std::vector<float>& v) { return near_voiceprint(rng, v, 0.03f); }
};

// Built on the first call, by whichever benchmark runs first. Both call it before their loop,
// which keeps the setup out of the timings.
SpeakersWorld& speakers_world() {
  static SpeakersWorld w;
  return w;
}

void BM_EngineSpeakers(benchmark::State& state) {
  auto& w = speakers_world();
  for (auto _ : state) benchmark::DoNotOptimize(w.engine->speakers(w.id));
}
BENCHMARK(BM_EngineSpeakers)->Unit(benchmark::kMillisecond);

// Dispatched as the page asks it; a sync row answers before dispatch returns.
void BM_SessionSpeakersCommand(benchmark::State& state) {
  auto& w = speakers_world();
  harkwell_desktop::main::Shared shared;
  // Wraps the same engine the reference benchmark calls, so the two timings differ by the
  // command's own work and not by the data.
  shared.state = std::make_shared<harkwell_desktop::AppState>();
  shared.state->engine = w.engine;
  const auto& bodies = harkwell_desktop::main::linked_bodies();
  harkwell_desktop::main::Answer last;
  for (auto _ : state) {
    harkwell_desktop::main::dispatch_with(
        bodies, shared, "session_speakers", w.body,
        [&last](harkwell_desktop::main::Answer a) { last = std::move(a); });
  }
  // Checked after the loop to keep the parsing out of the timing. The status comes first, so the
  // body is parsed only when it is 200.
  if (last.status != 200 || nlohmann::json::parse(last.body).size() != 20)
    state.SkipWithError("session_speakers did not answer the 20 speakers");
  state.counters["answer_bytes"] = static_cast<double>(last.body.size());
}
BENCHMARK(BM_SessionSpeakersCommand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
