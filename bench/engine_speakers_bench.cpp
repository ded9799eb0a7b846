// The engine's speaker attribution on a store of 500 voices x 20 samples of 192 floats, with an
// embedding model that costs nothing (so the figures are the engine's own work):
//  - labelling a chunk of 10 segments, without a segmentation model (each segment of a second
//    embedded) and with the stand-in segmentation model (its run measured on its own beside it);
//    the longest wait for voice_lock while a chunk is labelled bounds the time the lock is held;
//  - the re-clustering of a finished recording with 100, 1,000 and 10,000 turns of 4 voices and
//    one transcript event per turn, store writes included;
//  - matching 5,000 stored speakers of 500 finished recordings again, with no link changing and
//    with 1,000 speakers linked anew (their recordings' "speakers" events included), beside the
//    longest wait for session_voices meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "zc_core/context.hpp"
#include "zc_core/ids.hpp"
#include "zc_speaker/segmenter.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/offline_config.hpp"
#include "voiceprints.hpp"

namespace {

constexpr std::size_t kDim = 192;
constexpr int kVoices = 4;
const std::string kModel = "bench-voice";

std::vector<float> unit(std::mt19937& rng) { return random_voiceprint(rng, kDim); }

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
  std::vector<std::string> profile_ids;
  std::vector<std::vector<float>> bases;  // of the voices, by profile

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
    // Each voice's samples lie near a direction of its own, as a real voice's do.
    for (int p = 0; p < 500; ++p) {
      const auto id = store.create_voice_profile("Voice profile " + std::to_string(p));
      profile_ids.push_back(id);
      bases.push_back(unit(rng));
      for (int s = 0; s < 20; ++s)
        store.add_voice_sample(id, kModel, near(bases.back(), 0.03f), std::nullopt, true);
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
  std::vector<float> near(const std::vector<float>& v, float noise) {
    return near_voiceprint(rng, v, noise);
  }
  // A turn of voice k with a little noise.
  std::vector<float> turn_of(int k) { return near(voices[static_cast<std::size_t>(k)], 0.02f); }
};

// The longest time another thread waited for `mu` while the probe ran: with the probe asking
// every few microseconds, that is close to the longest time the mutex was held.
class LockProbe {
 public:
  explicit LockProbe(std::mutex& mu)
      : thread_([this, &mu] {
          while (!stop_) {
            const auto t0 = std::chrono::steady_clock::now();
            { std::lock_guard lock(mu); }
            const auto waited = std::chrono::steady_clock::now() - t0;
            longest_ = std::max(longest_.load(), waited);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          }
        }) {}
  ~LockProbe() { stop(); }
  // Stops the probe; the longest wait in milliseconds.
  double stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration<double, std::milli>(longest_.load()).count();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::chrono::steady_clock::duration> longest_{};
  std::thread thread_;
};

// The longest wait of each iteration as percentiles over the iterations ("<name>_p50_ms", ...).
void report_waits(benchmark::State& state, const std::string& name, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "_p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters[name + "_max_ms"] = ms.back();
}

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
  std::vector<double> waits;
  for (auto _ : state) {
    LockProbe probe(w.engine->voice_state().voice_lock);
    benchmark::DoNotOptimize(w.engine->label_segments(id, samples, segments, offset, true));
    waits.push_back(probe.stop());
    offset += 10000;
  }
  report_waits(state, "voice_lock_wait", std::move(waits));
}
BENCHMARK(BM_LabelChunk)->Unit(benchmark::kMillisecond);

// The stand-in segmentation model whose classes follow the audio's mean value: 1.2 s segments of
// voices 1, 2 and 3 in turn, 0.1 s of silence between them.
std::shared_ptr<zc_speaker::segment::Segmenter> scripted_segmenter() {
  static const auto segmenter = zc_speaker::segment::Segmenter::load(
      std::filesystem::path(ZC_SPEAKER_MODELS_DIR) / "segmentation-scripted.onnx");
  return segmenter;
}

struct SegmentedChunk {
  std::vector<float> samples;
  std::vector<zc_asr::AsrSegment> segments;
  SegmentedChunk() {
    for (int i = 0; i < 10; ++i) {
      samples.insert(samples.end(), 19200, static_cast<float>(1 + i % 3));
      samples.insert(samples.end(), 1600, 0.0f);
      segments.push_back({"words", i * 1300, i * 1300 + 1200, std::nullopt});
    }
  }
};

void BM_LabelChunkSegmented(benchmark::State& state) {
  auto& w = world();
  const auto id = w.recording();
  const SegmentedChunk chunk;
  {
    std::unique_lock lock(w.engine->voice_state().segmenter_mu);
    w.engine->voice_state().voice_segmenter = scripted_segmenter();
  }
  w.engine->profiles(kModel);
  std::int64_t offset = 0;
  std::vector<double> waits;
  for (auto _ : state) {
    LockProbe probe(w.engine->voice_state().voice_lock);
    benchmark::DoNotOptimize(
        w.engine->label_segments(id, chunk.samples, chunk.segments, offset, true));
    waits.push_back(probe.stop());
    offset += 13000;
  }
  {
    std::unique_lock lock(w.engine->voice_state().segmenter_mu);
    w.engine->voice_state().voice_segmenter.reset();
  }
  report_waits(state, "voice_lock_wait", std::move(waits));
}
BENCHMARK(BM_LabelChunkSegmented)->Unit(benchmark::kMillisecond);

// The model runs of the labelling above on their own: the segmentation of the chunk.
void BM_SegmentChunk(benchmark::State& state) {
  const SegmentedChunk chunk;
  const auto segmenter = scripted_segmenter();
  for (auto _ : state) benchmark::DoNotOptimize(segmenter->clean_ranges(chunk.samples));
}
BENCHMARK(BM_SegmentChunk)->Unit(benchmark::kMillisecond);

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
    std::lock_guard lock(w.engine->voice_state().voice_lock);
    w.engine->finish_diarization(id, turns);
  }
}
BENCHMARK(BM_FinishDiarization)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Arg 0: every stored link holds. Arg 1: two speakers of each recording lost their voice before
// each run (set up outside the timing) and are linked to it again.
void BM_RematchAll(benchmark::State& state) {
  auto& w = world();
  static std::vector<zc_store::voices::SpeakerRow> rows;
  if (rows.empty()) {
    for (int r = 0; r < 500; ++r) {
      const auto id = w.recording();
      for (int s = 1; s <= 10; ++s) {
        zc_store::voices::SpeakerRow row{id, s, kModel, w.turn_of(s % kVoices), 1, 3000,
                                         std::nullopt, std::nullopt, false};
        // Speakers 1 and 2 sound like voices of their own.
        if (s <= 2) row.sum = w.near(w.bases[static_cast<std::size_t>((2 * r + s - 1) % 500)], 0.01f);
        rows.push_back(std::move(row));
      }
    }
    w.engine->store()->save_speakers(rows);
    std::lock_guard lock(w.engine->voice_state().voice_lock);
    w.engine->rematch_all();  // the links that hold
  }
  const bool relink = state.range(0) == 1;
  std::vector<double> waits;
  for (auto _ : state) {
    if (relink) {
      state.PauseTiming();
      w.engine->store()->save_speakers(rows);  // unlinked again
      state.ResumeTiming();
    }
    LockProbe probe(w.engine->voice_state().sessions_mu);
    {
      std::lock_guard lock(w.engine->voice_state().voice_lock);
      w.engine->rematch_all();
    }
    waits.push_back(probe.stop());
  }
  report_waits(state, "session_voices_wait", std::move(waits));
}
BENCHMARK(BM_RematchAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
