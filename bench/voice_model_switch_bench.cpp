// Switching speaker models and staging the application's update:
//  - apply_voice_model_update over 100 voices x 20 samples with clips of 5 s of their own, on
//    the stand-in update model of the speaker tests: the time per sample, and the longest wait
//    of another caller for the map of recordings meanwhile (the map is held only for the store
//    switch);
//  - staging a 64 MiB bundled model whose verified copy is already cached (both files hashed),
//    beside `sha256sum` of the same two files.
// Needs the stand-in models: run `ctest -R zc_speaker_models` (or make_speaker_models.py) first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "model_bytes.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_speaker/model.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/offline_config.hpp"
#include "zc_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zc_engine::speakers::updates::VoiceModelUpdate;

constexpr int kVoices = 100;
constexpr int kSamplesPerVoice = 20;
// Five seconds at 16,000 samples a second: 80,000 samples, matching the 0 to 5000 ms stored with
// each clip.
constexpr std::size_t kClipSamples = 5 * 16000;
constexpr std::size_t kModelBytes = std::size_t{64} << 20;

// A running engine in a temporary directory of its own. The runtime starts before the engine,
// which is given its executor; on the way out the runtime is stopped first and the engine ended
// after it, while the directory still exists.
struct Engine {
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-switch-bench"};
  std::shared_ptr<zc_engine::Engine> engine;

  Engine() {
    zc_runtime::set_log_levels("error");
    rt.start();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data",
                                                 zc_test::offline_config(), nullptr, nullptr,
                                                 std::nullopt, options);
  }
  ~Engine() {
    rt.stop();
    zc_engine::end_engine(engine);
  }
};

void write_file(const fs::path& path, const std::string& bytes) {
  // Parent folders are made as needed and an existing file is replaced. The stream is a temporary,
  // so the file is closed by the end of the statement and can be read back at once.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 5 s of voice `v`, sample `s`: a tone of the voice's pitch, pulsing at a rate of the sample's.
std::vector<float> clip_audio(int v, int s) {
  std::vector<float> out(kClipSamples);
  // Seed of a xorshift generator, whose state must not be zero. With s below 131 each voice and
  // sample pair gets a seed of its own, so no two clips share their noise.
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(v * 131 + s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The top 24 bits scaled to between 0 and 1, then centred and shrunk to noise of at most 0.01
    // either way.
    const double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.02;
    const double pulse = 0.5 + 0.5 * std::sin(2 * M_PI * (2.0 + 0.1 * s) * t);
    // Voice 0 sounds at 90 Hz and voice 99 at 387 Hz, while the pulse runs from 2.0 Hz for sample
    // 0 to 3.9 Hz for sample 19.
    out[i] = static_cast<float>(0.3 * pulse * std::sin(2 * M_PI * (90.0 + 3.0 * v) * t) + noise);
  }
  return out;
}

void BM_ApplyVoiceModelUpdate(benchmark::State& state) {
  Engine e;
  auto& engine = *e.engine;
  const fs::path model = fs::path(ZC_SPEAKER_MODELS_DIR) / "voice-mini.onnx";
  const VoiceModelUpdate update{"campplus-mini",
                                2,
                                static_cast<std::uint64_t>(fs::file_size(model)),
                                {},
                                zc_speaker::model::sha256_file(model),
                                "0.1.0"};
  // The update lists no addresses, so its model is put at the cache path beforehand. Size and
  // digest are taken from the same file and therefore match it.
  write_file(update.cache_path(engine.data_dir()), read_file(model));
  for (int v = 0; v < kVoices; ++v) {
    std::optional<std::string> profile;
    for (int s = 0; s < kSamplesPerVoice; ++s) {
      const std::string clip = zc_core::new_id();
      const auto audio = clip_audio(v, s);
      // The first sample of a voice passes a name and no profile; the id returned is then passed,
      // without a name, for the other 19. Each sample starts with a constant placeholder vector
      // under the model name "bench-old".
      const auto id = engine.store()->add_enrollment(
          profile ? std::nullopt : std::optional("Voice " + std::to_string(v)), profile,
          "bench-old", std::vector<float>(192, 0.1f),
          zc_store::voices::VoiceClip{clip, "", std::nullopt, 0, 5000, true}, false);
      profile = id;
      // The audio is saved under the same clip id as the sample's row, which ties the two
      // together.
      engine.save_voice_clip(clip, audio);
    }
  }

  double seconds = 0;
  std::int64_t longest_map_wait_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Set again before each pass, so that each of the three has an update waiting to be applied.
    engine.voice_state().pending_voice_update.set(update);
    std::atomic<bool> running{true};
    std::int64_t longest = 0;
    // Plays the other caller: it asks for the active count about every 200 microseconds while the
    // update runs and keeps the longest time a call took.
    std::thread probe([&] {
      while (running.load()) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(engine.active_count());
        longest = std::max<std::int64_t>(
            longest,
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    state.ResumeTiming();
    const auto start = Clock::now();
    engine.apply_voice_model_update();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    running = false;
    // longest is a plain integer written by the probe thread, so it may be read only after the
    // join. The thread also refers to locals of this iteration and must end before they do.
    probe.join();
    longest_map_wait_ns = std::max(longest_map_wait_ns, longest);
    state.ResumeTiming();
  }
  const double samples =
      static_cast<double>(kVoices * kSamplesPerVoice) * static_cast<double>(state.iterations());
  // Three passes over 100 x 20 samples make 6,000, so 12 seconds in total would show as 2 ms per
  // sample.
  state.counters["ms_per_sample"] = seconds * 1000.0 / samples;
  state.counters["longest_map_wait_ms"] = static_cast<double>(longest_map_wait_ns) / 1e6;
}
BENCHMARK(BM_ApplyVoiceModelUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A bundle of a 64 MiB model already copied into the update cache once.
struct CachedBundle {
  Engine e;
  // Relies on e being declared first, since the folder lies in the engine's temporary directory
  // and is removed with it.
  fs::path folder = e.dir.path() / "bundle";
  VoiceModelUpdate update;

  CachedBundle() {
    const ModelBytes model = make_model_bytes(kModelBytes);
    update = {"campplus-mini", 2, kModelBytes, {}, model.sha256, "0.1.0"};
    write_file(folder / "campplus-mini.onnx", model.bytes);
    write_file(folder / "mini.json", zc_engine::speakers::updates::write_manifest(update));
    // This first staging puts the model into the update cache; the benchmarks below rely on that
    // copy being there.
    e.engine->stage_bundled_voice_update(folder);
  }
};

CachedBundle& cached_bundle() {
  static CachedBundle b;
  return b;
}

void BM_RestageCached64MiB(benchmark::State& state) {
  auto& b = cached_bundle();
  for (auto _ : state) {
    // Clears the pending update left by the previous staging, so each pass starts with none.
    b.e.engine->voice_state().pending_voice_update.set(std::nullopt);
    b.e.engine->stage_bundled_voice_update(b.folder);
  }
  // Two files of 64 MiB are hashed per pass, so 128 MiB are counted, here and in the sha256sum
  // run, which keeps the two rates comparable.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kModelBytes));
}
BENCHMARK(BM_RestageCached64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumBundleAndCache64MiB(benchmark::State& state) {
  auto& b = cached_bundle();
  const std::string command = "sha256sum '" + (b.folder / "campplus-mini.onnx").string() + "' '" +
                              b.update.cache_path(b.e.engine->data_dir()).string() +
                              "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kModelBytes));
}
// Wall time is needed here: the hashing happens in a child process, whose CPU time is not part of
// the benchmark thread's.
BENCHMARK(BM_Sha256sumBundleAndCache64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
