// The engine's speaker attribution on a store of 500 voices x 20 samples of 192 floats, with an
// embedding model that costs nothing (so the figures are the engine's own work):
//  - labelling a chunk of 10 one-second segments without a segmentation model (all of it runs
//    under voice_lock once the embeddings are made, so it bounds the time the lock is held);
//  - the re-clustering of a finished recording with 100, 1,000 and 10,000 turns of 4 voices and
//    one transcript event per turn, store writes included;
//  - matching 5,000 stored speakers of 500 finished recordings again.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "zc_core/context.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/offline_config.hpp"

namespace {

constexpr std::size_t kDim = 192;
constexpr int kVoices = 4;
const std::string kModel = "bench-voice";

std::vector<float> unit(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(kDim);
  float sq = 0;
  for (auto& x : v) {
    x = n(rng);
    sq += x * x;
  }
  for (auto& x : v) x /= std::sqrt(sq);
  return v;
}

// Voice k for audio whose first sample is k; a copy of a fixed vector, no model run.
class InstantEmbedder : public zc_speaker::Embedder {
 public:
  explicit InstantEmbedder(std::vector<std::vector<float>> voices) : voices_(std::move(voices)) {}
  const std::string& model_id() const override { return kModel; }
  std::vector<float> embed(std::span<const float> samples) const override {
    return voices_[static_cast<std::size_t>(samples[0]) % voices_.size()];
  }

 private:
  std::vector<std::vector<float>> voices_;
};

struct World {
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-speakers-bench"};
  std::shared_ptr<zc_engine::Engine> engine;
  std::mt19937 rng{11};
  std::vector<std::vector<float>> voices;

  World() {
    zc_runtime::set_log_levels("error");
    rt.start();
    zc_core::config::Config config = zc_test::offline_config();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data", config,
                                                 nullptr, nullptr, std::nullopt, options);
    for (int k = 0; k < kVoices; ++k) voices.push_back(unit(rng));
    engine->set_embedder(std::make_shared<InstantEmbedder>(voices));
    auto& store = *engine->store();
    for (int p = 0; p < 500; ++p) {
      const auto id = store.create_voice_profile("Voice profile " + std::to_string(p));
      for (int s = 0; s < 20; ++s) store.add_voice_sample(id, kModel, unit(rng), std::nullopt, true);
    }
  }
  ~World() { rt.stop(); }

  std::string recording() {
    auto& store = *engine->store();
    const auto source = store.create_source({"mic", "Bench", {}, {}, {}, {}});
    return store.begin_context_session(source, "off", 16000, 16, {},
                                       zc_core::context::ContextPhase::initial({}, std::nullopt),
                                       std::nullopt);
  }
  // A turn of voice k with a little noise.
  std::vector<float> turn_of(int k) {
    std::normal_distribution<float> n(0, 0.02f);
    auto v = voices[static_cast<std::size_t>(k)];
    for (auto& x : v) x += n(rng);
    return v;
  }
};

World& world() {
  static World w;
  return w;
}

void BM_LabelChunk(benchmark::State& state) {
  auto& w = world();
  const auto id = w.recording();
  std::vector<float> samples(160000);
  std::vector<zc_asr::AsrSegment> segments;
  for (int i = 0; i < 10; ++i) {
    std::fill(samples.begin() + i * 16000, samples.begin() + (i + 1) * 16000,
              static_cast<float>(i % kVoices));
    segments.push_back({"words", i * 1000, i * 1000 + 1000, std::nullopt});
  }
  w.engine->profiles(kModel);  // the cache is warm during a recording
  std::int64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.engine->label_segments(id, samples, segments, offset, true));
    offset += 10000;
  }
}
BENCHMARK(BM_LabelChunk)->Unit(benchmark::kMillisecond);

void BM_FinishDiarization(benchmark::State& state) {
  auto& w = world();
  const auto n = state.range(0);
  const auto id = w.recording();
  std::vector<zc_store::voices::VoiceTurn> turns;
  for (std::int64_t i = 0; i < n; ++i) {
    turns.push_back({i * 4000, i * 4000 + 3000, kModel, w.turn_of(static_cast<int>(i % kVoices))});
    zc_core::TranscriptEvent ev;
    ev.id = zc_core::new_id();
    ev.session_id = id;
    ev.start_ms = i * 4000;
    ev.end_ms = i * 4000 + 3000;
    ev.revision = 1;
    ev.state = "final";
    ev.text = "words";
    ev.engine = "bench";
    w.engine->store()->insert_transcript(ev, "live");
  }
  for (auto _ : state) {
    std::lock_guard lock(w.engine->voices().voice_lock);
    w.engine->finish_diarization(id, turns);
  }
}
BENCHMARK(BM_FinishDiarization)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RematchAll(benchmark::State& state) {
  auto& w = world();
  for (int r = 0; r < 500; ++r) {
    const auto id = w.recording();
    for (int s = 1; s <= 10; ++s) {
      auto sum = w.turn_of(s % kVoices);
      w.engine->store()->save_speaker(
          {id, s, kModel, sum, 1, 3000, std::nullopt, std::nullopt, false});
    }
  }
  for (auto _ : state) {
    std::lock_guard lock(w.engine->voices().voice_lock);
    w.engine->rematch_all();
  }
}
BENCHMARK(BM_RematchAll)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
