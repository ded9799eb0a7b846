// The network transcription adapters' hot path: building the request of a 15 s chunk (WAV
// encoding, SHA-256 job id, multipart form) and one round trip against a loopback peer.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zc_asr/http_asr.hpp"
#include "zc_asr/service_asr.hpp"
#include "zc_audio/wav.hpp"
#include "zc_test/http_server.hpp"

namespace {

namespace asio = boost::asio;

// 15 s at 16,000 samples a second: 240,000 samples.
constexpr std::size_t kChunk = 15 * 16000;

std::vector<float> chunk() {
  std::vector<float> v(kChunk);
  // A ramp from -0.25 to just under 0.25 that repeats every 320 samples, or 20 ms, so each run
  // works on the same data.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i % 320) / 640.0 - 0.25);
  return v;
}

// The service's body: WAV image, its job id and the request's own copy.
void BM_ServiceRequestBody(benchmark::State& state) {
  // Built outside the loop, so making the samples is not timed.
  const auto audio = chunk();
  for (auto _ : state) {
    auto wav = zc_audio::encode_wav(audio);
    auto id = zc_asr::wav_job_id(wav);
    // The copy is part of the measured cost.
    std::string body(wav.begin(), wav.end());
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(body);
  }
  // Counting seconds of audio makes the items per second read as a multiple of real time.
  state.SetItemsProcessed(state.iterations() * 15);  // seconds of audio
  // Two bytes a sample and 44 for the WAV header: 480,044 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk * 2 + 44));
}
BENCHMARK(BM_ServiceRequestBody)->Unit(benchmark::kMicrosecond);

// Just the SHA-256 job id of a 15 s WAV body.
void BM_JobId(benchmark::State& state) {
  // Encoded once ahead of the loop, so the hash alone is timed.
  const auto wav = zc_audio::encode_wav(chunk());
  for (auto _ : state) benchmark::DoNotOptimize(zc_asr::wav_job_id(wav));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wav.size()));
}
BENCHMARK(BM_JobId)->Unit(benchmark::kMicrosecond);

// An HTTP server with canned transcription replies, and an io_context run by two threads for the
// adapter under test. The benchmark's own thread stays outside the context and waits in run() for
// each result.
struct Loopback {
  Loopback() : work(asio::make_work_guard(io)) {
    // The work guard already exists here, so io.run() does not return while there is nothing to do
    // yet.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    server.on("POST", "/v1/asr/transcribe",
              zc_test::Reply::json(
                  200, R"({"segments":[{"start_ms":0,"end_ms":15000,"text":"hello"}]})"));
    server.on("POST", "/v1/audio/transcriptions",
              zc_test::Reply::json(
                  200, R"({"text":"hello","segments":[{"start":0,"end":15,"text":"hello"}]})"));
    server.start();
  }
  ~Loopback() {
    // The server stops first, then the guard goes and stop() makes both io.run() calls return. The
    // threads must be joined before the members are destroyed, as destroying a joinable thread
    // ends the program.
    server.stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // get() blocks until the coroutine is done and rethrows its exception, so a failed request
    // does not pass as a fast one.
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  // Declared before the guard, which is built from it and has to be destroyed first.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  zc_test::HttpServer server;
};

zc_core::config::AsrConfig openai_config(const std::string& base) {
  zc_core::config::AsrConfig c;
  c.protocol = "openai";
  c.provider = "bench";
  c.model = "whisper-1";
  c.base_url = base;
  return c;
}

// The OpenAI-compatible body: WAV image and the multipart form around it.
void BM_HttpRequestBody(benchmark::State& state) {
  // No request is sent in this benchmark; the peer supplies the executor and the base address that
  // the adapter is created with.
  Loopback peer;
  auto adapter =
      zc_asr::HttpAsr::create(peer.io.get_executor(), openai_config(peer.server.base_url()), "k");
  const auto audio = chunk();
  for (auto _ : state) {
    auto wav = zc_audio::encode_wav(audio);
    auto form = adapter->form(std::string(wav.begin(), wav.end()), std::string("en"));
    benchmark::DoNotOptimize(form);
  }
  state.SetItemsProcessed(state.iterations() * 15);
}
BENCHMARK(BM_HttpRequestBody)->Unit(benchmark::kMicrosecond);

void BM_ServiceRoundTrip(benchmark::State& state) {
  Loopback peer;
  // Declared after the peer, so the adapter is destroyed while the io_context it was given still
  // exists.
  auto adapter = zc_asr::ServiceAsr::with_transport(peer.io.get_executor(), peer.server.base_url(),
                                                    "tok", "bench", {});
  const auto audio = chunk();
  for (auto _ : state)
    benchmark::DoNotOptimize(peer.run(adapter->transcribe_once(audio, std::nullopt)));
  state.SetItemsProcessed(state.iterations() * 15);
}
// The work runs on the peer's threads while this one waits, so its CPU time would say little;
// wall-clock time is used instead.
BENCHMARK(BM_ServiceRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same round trip through the OpenAI-style adapter, answered by the server's other route.
void BM_HttpRoundTrip(benchmark::State& state) {
  Loopback peer;
  auto adapter =
      zc_asr::HttpAsr::create(peer.io.get_executor(), openai_config(peer.server.base_url()), "k");
  const auto audio = chunk();
  for (auto _ : state)
    benchmark::DoNotOptimize(peer.run(adapter->transcribe_once(audio, std::nullopt)));
  state.SetItemsProcessed(state.iterations() * 15);
}
BENCHMARK(BM_HttpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
