// The voice library's commands as the window asks them, each beside its reference:
// - "voices" (100 voices of 20 samples, linked in 10 recordings) dispatched on the calling thread
//   as the UI thread does, beside the engine's list alone;
// - the arguments of "enroll_voice_wav" with a 2 MiB WAV image decoded by the dispatcher, beside
//   parsing the same body into a JSON tree;
// - "voice_capture_status" while a capture records, beside the engine's progress read alone;
// - a 3 s "capture_voice_sample" from a microphone playing in real time, start to answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/main/args.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/context.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/offline_config.hpp"
#include "zc_test/temp_dir.hpp"
#include "voiceprints.hpp"

namespace {

using harkwell_desktop::main::Answer;
using namespace std::chrono_literals;

constexpr int kDim = 192;
constexpr std::uint32_t kRate = 16000;
const std::string kModel = "bench-model";

// A voice-like signal: a 150 Hz tone with harmonics under a slow swell, well above the capture's
// voiced level.
std::vector<float> voiced(std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * 150 * h * t) / h;
    out[i] = static_cast<float>(0.15 * swell * v);
  }
  return out;
}

struct VoicesWorld {
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-desktop-voices-bench"};
  std::shared_ptr<zc_test::InProcessCapture> capture = zc_test::InProcessCapture::create(1.0);
  std::shared_ptr<zc_engine::Engine> engine;
  harkwell_desktop::main::Shared shared;
  std::mt19937 rng{11};

  VoicesWorld() {
    zc_runtime::set_log_levels("error");
    rt.start();
    capture->add_microphone({"status-mic", "Status microphone", true, std::nullopt});
    capture->add_microphone({"sample-mic", "Sample microphone", false, std::nullopt});
    zc_engine::EngineOptions options;
    options.capture = capture;
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data",
                                                 zc_test::offline_config(), nullptr, nullptr,
                                                 std::nullopt, options);
    shared.state = std::make_shared<harkwell_desktop::AppState>();
    shared.state->engine = engine;
    shared.executor = rt.executor();
    // The bench thread plays the UI thread's part: answers are taken where they arrive.
    shared.post_ui = [](std::function<void()> fn) { fn(); };
    fill_library();
  }
  ~VoicesWorld() { rt.stop(); }

  void fill_library() {
    auto& store = *engine->store();
    auto [voices, bases] = add_bench_voices(store, rng, kDim, kModel, 100, 20);
    const auto source = store.create_source({"mic", "Bench", {}, {}, {}, {}});
    for (int r = 0; r < 10; ++r) {
      const auto id = store.begin_context_session(
          source, "off", kRate, 16, {}, zc_core::context::ContextPhase::initial({}, std::nullopt),
          std::nullopt);
      store.set_status(id, "stopped", std::nullopt);
      std::vector<zc_store::voices::SpeakerRow> rows;
      for (int s = 1; s <= 20; ++s) {
        const auto k = static_cast<std::size_t>((r * 7 + s * 3) % 100);
        rows.push_back({id, s, kModel, near(bases[k]), 1, 3000, voices[k], 0.9f, false});
      }
      store.save_speakers(rows);
    }
  }

  std::vector<float> near(const std::vector<float>& v) { return near_voiceprint(rng, v, 0.03f); }

  // Dispatches as the page does; the future holds the answer once it arrives.
  std::future<Answer> ask(std::string_view name, const std::string& body) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answered = done->get_future();
    harkwell_desktop::main::dispatch_with(harkwell_desktop::main::linked_bodies(), shared, name,
                                          body,
                                          [done](Answer a) { done->set_value(std::move(a)); });
    return answered;
  }
};

VoicesWorld& voices_world() {
  static VoicesWorld w;
  return w;
}

// ---- "voices" ----

void BM_EngineVoices(benchmark::State& state) {
  auto& w = voices_world();
  for (auto _ : state) benchmark::DoNotOptimize(w.engine->voices());
}
BENCHMARK(BM_EngineVoices)->Unit(benchmark::kMillisecond);

void BM_VoicesCommand(benchmark::State& state) {
  auto& w = voices_world();
  const auto& bodies = harkwell_desktop::main::linked_bodies();
  Answer last;
  for (auto _ : state) {
    harkwell_desktop::main::dispatch_with(bodies, w.shared, "voices", "{}",
                                          [&last](Answer a) { last = std::move(a); });
  }
  if (last.status != 200 || nlohmann::json::parse(last.body).size() != 100)
    state.SkipWithError("voices did not answer the 100 voices");
  state.counters["answer_bytes"] = static_cast<double>(last.body.size());
}
BENCHMARK(BM_VoicesCommand)->Unit(benchmark::kMillisecond);

// ---- "enroll_voice_wav" arguments ----

// The page's body for a WAV image of exactly 2 MiB, as JSON.stringify writes a byte array.
const std::string& enroll_body() {
  static const std::string body = [] {
    auto wav = zc_audio::encode_wav(voiced(((std::size_t{2} << 20) - 44) / 2));
    std::string text = R"({"bytes":[)";
    for (std::size_t i = 0; i < wav.size(); ++i) {
      if (i) text += ',';
      text += std::to_string(wav[i]);
    }
    return text + R"(],"name":"Ann","replace":false})";
  }();
  return body;
}

void BM_EnrollWavArgsDecoded(benchmark::State& state) {
  const auto& body = enroll_body();
  const harkwell_desktop::main::Shared shared;
  const auto* spec = harkwell_desktop::main::find_command("enroll_voice_wav");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto args = harkwell_desktop::main::decode_args(*spec, body, shared);
    bytes = args.get<std::vector<std::uint8_t>>("bytes").size();
    benchmark::DoNotOptimize(args);
  }
  if (bytes != (std::size_t{2} << 20)) state.SkipWithError("the bytes were not all decoded");
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EnrollWavArgsDecoded)->Unit(benchmark::kMillisecond);

void BM_EnrollWavBodyAsJsonTree(benchmark::State& state) {
  const auto& body = enroll_body();
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EnrollWavBodyAsJsonTree)->Unit(benchmark::kMillisecond);

// ---- "voice_capture_status" during a capture ----

// A 20 s capture recording from a microphone that plays in real time, for one benchmark run;
// cancelled and awaited when the run ends.
class RunningCapture {
 public:
  explicit RunningCapture(VoicesWorld& w) : w_(w) {
    w_.capture->play("status-mic", voiced(25 * kRate), kRate);
    answer_ = w_.ask("capture_voice_sample", R"({"deviceId":"status-mic","seconds":20})");
    // Running once the engine reports progress from the microphone.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto progress = w_.engine->voice_capture_status();
      if (progress && progress->elapsed_ms > 0) {
        running_ = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ~RunningCapture() {
    w_.engine->cancel_voice_capture();
    answer_.wait();
  }
  bool running() const { return running_; }

 private:
  VoicesWorld& w_;
  std::future<Answer> answer_;
  bool running_ = false;
};

void BM_EngineCaptureStatus(benchmark::State& state) {
  auto& w = voices_world();
  RunningCapture capture(w);
  if (!capture.running()) {
    state.SkipWithError("the capture did not start");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(w.engine->voice_capture_status());
}
BENCHMARK(BM_EngineCaptureStatus)->Unit(benchmark::kMicrosecond);

void BM_VoiceCaptureStatusCommand(benchmark::State& state) {
  auto& w = voices_world();
  RunningCapture capture(w);
  if (!capture.running()) {
    state.SkipWithError("the capture did not start");
    return;
  }
  const auto& bodies = harkwell_desktop::main::linked_bodies();
  Answer last;
  for (auto _ : state) {
    harkwell_desktop::main::dispatch_with(bodies, w.shared, "voice_capture_status", "{}",
                                          [&last](Answer a) { last = std::move(a); });
  }
  if (last.status != 200 || !nlohmann::json::parse(last.body).contains("elapsed_ms"))
    state.SkipWithError("voice_capture_status did not answer a progress");
}
BENCHMARK(BM_VoiceCaptureStatusCommand)->Unit(benchmark::kMicrosecond);

// ---- a 3 s "capture_voice_sample" ----

void BM_CaptureThreeSeconds(benchmark::State& state) {
  auto& w = voices_world();
  double worst_ms = 0;
  bool whole = true;
  for (auto _ : state) {
    w.capture->play("sample-mic", voiced(4 * kRate), kRate);
    const auto start = std::chrono::steady_clock::now();
    auto answer = w.ask("capture_voice_sample", R"({"deviceId":"sample-mic","seconds":3})").get();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    worst_ms = std::max(worst_ms, took.count());
    whole =
        whole && answer.status == 200 && answer.binary && answer.body.size() == 44 + 3 * kRate * 2;
    // What the microphone still has queued plays out unheard before the next capture.
    state.PauseTiming();
    w.capture->wait_played("sample-mic", 5s);
    state.ResumeTiming();
  }
  if (!whole) state.SkipWithError("a capture did not answer 3 s of WAV");
  state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_CaptureThreeSeconds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
