// The IPC dispatch's hot paths:
// - find_command for a hit and a miss, with the heap allocations per lookup (a replaced operator
//   new counts them; the lookup must make none);
// - "start_app_session" on the UI thread: match and decoding of a typical body;
// - the same dispatched in full through a runtime to a no-op body and back through post_ui;
// - "enroll_voice_wav" with 2 MiB of samples: the quick byte-array reading beside the generic
//   reader (zc_core::json::parse and its vector codec).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "harkwell_desktop/main/args.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_runtime/runtime.hpp"

// GCC 12 sees free() behind the replaced delete and warns falsely about the pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::size_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace harkwell_desktop::main;

constexpr std::string_view kStartBody =
    R"({"appId":"org.mozilla.firefox.desktop","mode":"live","force":false,"waitForAudio":true,)"
    R"("mutePlayback":null,"format":{"sample_rate":48000,"bits_per_sample":16},)"
    R"("contextProjectId":"0f8e6a52-7d1c-4c33-9a57-2b6f0f3f4a10"})";

void BM_FindCommand(benchmark::State& state, std::string_view name) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(find_command(name));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs_per_lookup"] = benchmark::Counter(static_cast<double>(allocations) /
                                                           static_cast<double>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_FindCommand, start_app_session, "start_app_session");
BENCHMARK_CAPTURE(BM_FindCommand, account_sign_in_with_browser, "account_sign_in_with_browser");
BENCHMARK_CAPTURE(BM_FindCommand, miss_Status, "Status");

void BM_MatchAndDecodeStart(benchmark::State& state) {
  const Shared shared;
  for (auto _ : state) {
    const CommandSpec* spec = find_command("start_app_session");
    Args args = decode_args(*spec, kStartBody, shared);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_MatchAndDecodeStart);

boost::asio::awaitable<Answer> no_op(Shared, Args) {
  co_return null_answer();
}

void BM_DispatchStartRoundTrip(benchmark::State& state) {
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{2, 1}};
  rt.start();
  Bodies bodies;
  bodies.async("start_app_session", no_op);
  Shared shared;
  shared.executor = rt.executor();
  // The bench thread plays the UI thread's part by answering in place.
  shared.post_ui = [](std::function<void()> fn) { fn(); };
  for (auto _ : state) {
    std::promise<Answer> done;
    auto answered = done.get_future();
    dispatch_with(bodies, shared, "start_app_session", kStartBody,
                  [&done](Answer a) { done.set_value(std::move(a)); });
    benchmark::DoNotOptimize(answered.get());
  }
  rt.stop();
}
BENCHMARK(BM_DispatchStartRoundTrip)->UseRealTime();

std::string voice_body() {
  std::string body = R"({"name":"Ann","replace":false,"bytes":[)";
  for (std::size_t i = 0; i < (std::size_t{2} << 20); ++i) {
    if (i) body += ',';
    body += std::to_string((i * 37) & 0xff);
  }
  return body + "]}";
}

void BM_VoiceWavQuick(benchmark::State& state) {
  const std::string body = voice_body();
  const Shared shared;
  const CommandSpec* spec = find_command("enroll_voice_wav");
  for (auto _ : state) {
    Args args = decode_args(*spec, body, shared);
    benchmark::DoNotOptimize(args);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_VoiceWavQuick)->Unit(benchmark::kMillisecond);

void BM_VoiceWavGenericReader(benchmark::State& state) {
  const std::string body = voice_body();
  for (auto _ : state) {
    auto root = zc_core::json::parse(body, zc_core::json::RepeatedKeys::kLastWins);
    auto bytes = zc_core::json::from_value<std::vector<std::uint8_t>>(root["bytes"]);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_VoiceWavGenericReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
