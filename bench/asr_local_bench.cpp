// Local transcription hot paths: how fast the scheduler dispatches chunks (with the fake adapter,
// so only queueing, permits and replies are measured) and how long whisper.cpp takes per second of
// audio on the generated tiny model (the decoder is tiny; the encoder still runs its full 30 s
// window per chunk, which dominates).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "zc_asr/scheduler.hpp"
#include "zc_asr/whisper_asr.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/tiny_whisper_model.hpp"

namespace {

using namespace zc_asr;

zc_runtime::Runtime& runtime() {
  static zc_runtime::Runtime* rt = [] {
    auto* r = new zc_runtime::Runtime(zc_runtime::RuntimeOptions{4, 4});
    r->start();
    return r;
  }();
  return *rt;
}

// Chunks of four recordings in the live pass, all submitted at once, then every reply awaited.
void BM_SchedulerDispatch(benchmark::State& state) {
  const auto concurrency = static_cast<std::uint64_t>(state.range(0));
  auto scheduler =
      Scheduler::create(runtime().executor(), std::make_shared<FakeAsr>(), concurrency);
  constexpr int kChunks = 2000;
  const std::string keys[] = {"rec-a", "rec-b", "rec-c", "rec-d"};
  for (auto _ : state) {
    std::vector<zc_runtime::OneshotReceiver<JobResult>> replies;
    replies.reserve(kChunks);
    for (int i = 0; i < kChunks; ++i)
      replies.push_back(scheduler->submit(keys[i % 4], Pass::live, 0, std::vector<float>(1600),
                                          std::nullopt));
    runtime().block_on([&]() -> Task<void> {
      for (auto& rx : replies) benchmark::DoNotOptimize(co_await rx.receive());
    });
  }
  scheduler->stop();
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kChunks),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SchedulerDispatch)->Arg(1)->Arg(3)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

std::shared_ptr<whisper::WhisperAsr> tiny_whisper(int threads) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("zc-asr-bench-tiny-" + std::to_string(::getpid()) + "-" +
                     std::to_string(threads) + ".bin");
  zc_test::write_tiny_whisper_model(path);
  zc_core::config::WhisperConfig config;
  config.threads = threads;
  auto asr = whisper::WhisperAsr::load(whisper::ModelSpec{"Tiny", "ggml-tiny-bench.bin", "", 0},
                                       path, config);
  std::filesystem::remove(path);
  // The first decode sizes whisper.cpp's compute buffers; keep it out of the figures.
  const std::vector<float> warm_up(16000, 0.1f);
  runtime().block_on(asr->transcribe(warm_up, std::string("en")));
  return asr;
}

// One chunk of `range(0)` seconds of a tone decoded per iteration with `range(1)` threads.
void BM_WhisperDecode(benchmark::State& state) {
  static const auto one_thread = tiny_whisper(1);
  static const auto four_threads = tiny_whisper(4);
  const auto& asr = state.range(1) == 1 ? one_thread : four_threads;
  const auto seconds = static_cast<std::size_t>(state.range(0));
  std::vector<float> audio(seconds * 16000);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  for (auto _ : state) {
    auto segments = runtime().block_on(asr->transcribe(audio, std::string("en")));
    benchmark::DoNotOptimize(segments);
  }
  const double audio_s = static_cast<double>(state.iterations() * seconds);
  state.counters["audio_s_per_s"] = benchmark::Counter(audio_s, benchmark::Counter::kIsRate);
  state.counters["ms_per_audio_s"] = benchmark::Counter(
      audio_s * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WhisperDecode)
    ->ArgsProduct({{1, 5, 15}, {1, 4}})
    ->ArgNames({"seconds", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
