// The local-model status that the interface polls, beside its floor (the three file checks of the
// model list alone): with a model ready, and while a download reports progress under the same
// mutex. Models are the generated whisper model, served by a loopback repository.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "percentiles.hpp"
#include "zc_asr/whisper_model.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/tiny_whisper_model.hpp"
#include "zc_test/offline_config.hpp"

namespace {

using namespace std::chrono_literals;
using zc_engine::Engine;
using zc_engine::local_asr::Model;
namespace fs = std::filesystem;

// A whole engine over a temporary data folder and a loopback model repository. Members are
// destroyed in reverse order, so the reference to the engine goes before the repository, the
// folder and the runtime declared above it.
struct Bench {
  static inline const bool quiet = [] {
    zc_runtime::set_log_levels("warn");
    return true;
  }();
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  zc_test::TempDir dir{"zc-local-asr-bench"};
  zc_test::HttpServer repository;
  zc_engine::local_asr::ModelTable table;
  std::shared_ptr<Engine> engine;

  // `ready`: every model file is in place and the chosen one loads; otherwise the chosen model
  // streams from the repository in 200 pieces 50 ms apart (10 s).
  explicit Bench(bool ready) {
    rt.start();
    const fs::path generated = dir.path() / "model.bin";
    zc_test::write_tiny_whisper_model(generated);
    std::ifstream in(generated, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string digest = zc_asr::whisper::sha256_file(generated);
    const fs::path models = dir.path() / "data" / "models" / "asr";
    fs::create_directories(models);
    // Every table entry describes the same generated bytes, so one digest and one size hold for
    // all of them; only the titles and file names differ.
    for (std::size_t i = 0; i < table.size(); ++i) {
      table[i] = {"Bench " + std::to_string(i), "ggml-bench-" + std::to_string(i) + ".bin", digest,
                  bytes.size()};
      // Without these copies the models folder starts empty, which leaves the repository as the
      // one source of the chosen model.
      if (ready) fs::copy_file(generated, models / table[i].file);
    }
    std::vector<std::string> pieces;
    // The + 1 keeps the step above zero for a file under 200 bytes, where the loop would otherwise
    // never advance, and caps the count at 200 pieces: 100,000 bytes give a step of 501, hence 199
    // full pieces and a last one of 301.
    const std::size_t step = bytes.size() / 200 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += step) pieces.push_back(bytes.substr(at, step));
    // Only entry 1 has a route, so it must stay the entry that Model::kBase selects below.
    repository.on("GET", "/" + table[1].file, zc_test::Reply::stream(std::move(pieces), 50ms, false));
    repository.start();

    zc_core::config::Config config = zc_test::offline_config();
    config.local_asr.enabled = true;
    config.local_asr.model = Model::kBase;
    config.local_asr.whisper.threads = 1;
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    options.whisper_models = table;
    options.whisper_repository = repository.base_url();
    engine = Engine::start_configured(rt.executor(), dir.path() / "data", config, nullptr, nullptr,
                                      std::nullopt, options);
    // The engine reaches either state in the background, so the constructor polls for it;
    // otherwise the first timed calls could measure some earlier state.
    const std::string wanted = ready ? "ready" : "downloading";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (engine->local_asr_status().state != wanted) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never " + wanted);
      std::this_thread::sleep_for(5ms);
    }
  }
  // The repository stops last, so a download still running does not lose its server before the
  // engine has ended.
  ~Bench() {
    rt.stop();
    zc_engine::end_engine(engine);
    repository.stop();
  }
};

// The downloading case lasts only as long as the stream, about 10 s, so its 20,000 calls must
// average under roughly 500 us to stay inside it.
void BM_LocalAsrStatus(benchmark::State& state) {
  const bool ready = state.range(0) != 0;
  Bench bench(ready);
  timed(state, [&] { benchmark::DoNotOptimize(bench.engine->local_asr_status()); });
  state.SetLabel(ready ? "model ready" : "while downloading");
}
BENCHMARK(BM_LocalAsrStatus)->Arg(1)->Arg(0)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_ModelListOnly(benchmark::State& state) {
  Bench bench(true);
  // Taking the folder from the engine makes this check the same files as the status call does.
  const fs::path folder = bench.engine->local_models_dir();
  timed(state, [&] {
    benchmark::DoNotOptimize(zc_engine::local_asr::model_list(bench.table, folder));
  });
}
BENCHMARK(BM_ModelListOnly)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
