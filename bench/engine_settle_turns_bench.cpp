// The speech turns of a finished one-hour recording computed from its archive (48 kHz, 16 bits,
// 60 one-minute FLAC segments of espeak-ng speech): reading, chunking, segmenting and embedding
// with the stand-in models of the speaker tests, on one blocking thread, beside `flac -d` of the
// same segments. Needs the models that the ctest fixture zc_speaker_models writes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "zc_core/context.hpp"
#include "zc_engine/engine.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_speaker/model.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/offline_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Times two jobs over one synthetic recording that is built once per process. The Hour constructor
// does the untimed work: it starts the runtime and engine, waits for the voice model, writes the
// audio through a SegmentWriter and registers the segments in the store under one session id. The
// first benchmark has the engine compute that session's turns from the store, and the second runs
// the flac program over the same segment paths. Both get the data from hour(), so the first to
// call it pays for the set-up before its timed loop.
constexpr std::uint32_t kRate = 48000;
constexpr int kMinutes = 60;

fs::path model(const std::string& name) { return fs::path(ZC_SPEAKER_MODELS_DIR) / name; }

struct Hour {
  // Members are destroyed in reverse order, so the engine reference is released before the
  // directory holding its data, and the runtime goes last.
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  zc_test::TempDir dir{"zc-settle-bench"};
  std::shared_ptr<zc_engine::Engine> engine;
  std::string id;
  std::vector<std::string> segment_files;

  Hour() {
    zc_runtime::set_log_levels("error");
    rt.start();
    zc_core::config::Config config = zc_test::offline_config();
    zc_engine::EngineOptions options;
    options.capture = zc_test::InProcessCapture::create(0);
    // Digest and size are computed from the local file, so the spec matches the copy placed in
    // resources below.
    options.speaker_model = zc_speaker::model::ModelSpec{
        "test-voice", "voice.onnx", "https://example.invalid/v.onnx",
        zc_speaker::model::sha256_file(model("voice.onnx")), fs::file_size(model("voice.onnx"))};
    options.segmentation_files = std::array<zc_speaker::model::SegmentationFile, 2>{
        zc_speaker::model::SegmentationFile{
            "segmentation-3.0.int8.onnx",
            zc_speaker::model::sha256_file(model("segmentation-energy.onnx"))},
        zc_speaker::model::SegmentationFile{"segmentation-3.0.onnx", ""}};
    const auto resources = dir.path() / "resources";
    fs::create_directories(resources);
    fs::copy_file(model("voice.onnx"), resources / "voice.onnx");
    fs::copy_file(model("segmentation-energy.onnx"), resources / "segmentation-3.0.int8.onnx");
    engine = zc_engine::Engine::start_configured(rt.executor(), dir.path() / "data", config,
                                                 nullptr, nullptr, std::nullopt, options);
    engine->prepare_voice_model_from(resources);
    // Polls until the state settles. "failed" ends the wait too, otherwise a model that cannot
    // load would hang the set-up.
    while (engine->voice_model().state != "ready" && engine->voice_model().state != "failed")
      std::this_thread::sleep_for(10ms);

    // A minute of two voices taking turns, reused for every minute of the hour.
    std::vector<float> minute;
    // Each turn is one spoken sentence plus kRate zeros, one second of silence. Even turns take
    // the "quarterly" sentence and odd ones the other.
    for (int turn = 0; minute.size() < kRate * 60; ++turn) {
      const auto speech = zc_test::speech(
          turn % 2 ? "Then we should move the review to Thursday afternoon instead."
                   : "The quarterly numbers arrived late again this morning, as expected.",
          kRate);
      minute.insert(minute.end(), speech.begin(), speech.end());
      minute.insert(minute.end(), kRate, 0.0f);
    }
    // Cuts the overshoot of the last turn: a minute is exactly 2,880,000 samples, so 60 pushes
    // give 3,600 s.
    minute.resize(kRate * 60);

    auto& store = *engine->store();
    const auto source = store.create_source({"mic", "Bench", {}, {}, {}, {}});
    id = store.begin_context_session(source, "off", kRate, 16, {},
                                     zc_core::context::ContextPhase::initial({}, std::nullopt),
                                     std::nullopt);
    zc_recorder::SegmentWriter writer(engine->session_dir(id), 0, 0, {kRate, 16});
    std::vector<zc_recorder::SegmentInfo> written;
    for (int m = 0; m < kMinutes; ++m) {
      auto done = writer.push(minute);
      written.insert(written.end(), done.begin(), done.end());
    }
    // The writer may still hold an unfinished segment after the last push; without this the end of
    // the recording would be absent from the store.
    if (auto last = writer.finish()) written.push_back(*last);
    for (const auto& s : written) {
      store.add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                        static_cast<std::int64_t>(s.bytes), s.sha256);
      segment_files.push_back(s.path);
    }
    // Set only after the segments are registered, so the session is complete once it counts as
    // stopped.
    store.set_status(id, "stopped", std::nullopt);
  }
  ~Hour() { rt.stop(); }
};

Hour& hour() {
  static Hour h;
  return h;
}

void BM_SettleTurnsOneHour(benchmark::State& state) {
  // Checked before hour(), whose constructor hashes and copies this file.
  if (!fs::exists(model("voice.onnx"))) {
    state.SkipWithError("run the zc_speaker_models ctest fixture first");
    return;
  }
  auto& h = hour();
  if (h.engine->voice_model().state != "ready") {
    state.SkipWithError("speaker models did not load");
    return;
  }
  std::size_t turns = 0;
  for (auto _ : state) {
    // Drops the stored turns so that no iteration starts from an earlier one's result. The
    // deletion is part of the measured time.
    h.engine->store()->clear_voice_turns(h.id);
    const auto got = h.engine->settle_turns(h.id);
    turns = got ? got->size() : 0;
  }
  state.counters["turns"] = static_cast<double>(turns);
  // kIsRate divides by the elapsed time: one iteration covers 3,600 s of audio, so a run of 36 s
  // reports 100.
  state.counters["x_realtime"] = benchmark::Counter(
      kMinutes * 60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SettleTurnsOneHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_FlacDecodeOneHour(benchmark::State& state) {
  auto& h = hour();
  zc_test::TempDir out("zc-settle-flac");
  for (auto _ : state) {
    for (std::size_t i = 0; i < h.segment_files.size(); ++i) {
      // The segments share one output file, which -f lets flac overwrite. The time includes
      // starting a process for each segment.
      if (zc_test::run_program({"flac", "-d", "-s", "-f", "-o",
                                (out.path() / "out.wav").string(), h.segment_files[i]}) != 0) {
        state.SkipWithError("flac -d failed");
        return;
      }
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kMinutes * 60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlacDecodeOneHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
