// Analytics on the caller's thread and against a peer that never answers:
// - track() (build the event, hand it to the runtime) beside building the same event JSON alone,
//   p50/p99/max in microseconds;
// - 1,000 events to a SilentPeer (6 s limit per request) beside 1,000 bare HttpClient POSTs with a
//   6 s limit: seconds until all have ended, resident memory before, at the peak and after (raw,
//   and after malloc_trim), measured on a second round after one warm-up round. Run each alone
//   (--benchmark_filter) for a clean memory baseline.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "harkwell_desktop/telemetry/analytics.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "percentiles.hpp"
#include "zc_net/http_client.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/silent_peer.hpp"
#include "zc_test/temp_dir.hpp"

namespace {

namespace telemetry = harkwell_desktop::telemetry;
using nlohmann::json;

json properties() {
  return json{{"source_kind", "mic"}, {"summary_mode", "live"}, {"active_sessions", 2}};
}

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_Track_CallerThread(benchmark::State& state) {
  zc_test::HttpServer server;
  server.on("POST", "/capture/", zc_test::Reply::json(200, "{}"));
  server.start();
  ::setenv("HARKWELL_POSTHOG_KEY", "phc_bench", 1);
  ::setenv("HARKWELL_POSTHOG_HOST", server.base_url().c_str(), 1);
  zc_test::TempDir data("zc-track-bench");
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{2, 1});
  rt.start();
  telemetry::init_analytics("0.1.3", data.path(), rt.executor());
  telemetry::DIAGNOSTICS_ENABLED.store(true);
  timed_us(
      state, [] { telemetry::track("recording_started", properties()); }, [] {});
  server.wait_for_requests(static_cast<std::size_t>(state.iterations()), std::chrono::seconds(30));
  rt.stop();
}
BENCHMARK(BM_Track_CallerThread)->Iterations(5000);

void BM_Reference_EventJsonAlone(benchmark::State& state) {
  zc_test::TempDir data("zc-track-bench");
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{1, 1});
  rt.start();
  ::setenv("HARKWELL_POSTHOG_KEY", "phc_bench", 1);
  auto a = telemetry::Analytics::create("0.1.3", data.path(), rt.executor());
  timed_us(
      state, [&] { benchmark::DoNotOptimize(a->event_body("recording_started", properties())); },
      [] {});
  a.reset();
  rt.stop();
}
BENCHMARK(BM_Reference_EventJsonAlone)->Iterations(5000);

template <class SendAll>
void thousand_to_silence(benchmark::State& state, SendAll send_all) {
  zc_test::SilentPeer peer;
  peer.start();
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{2, 1});
  rt.start();
  // One round first: the client library, the runtime's threads and the peer make their one-time
  // allocations there, so the measured round shows what each round leaves behind.
  for (auto c = send_all(rt, peer.base_url()); c->active_requests() > 0;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::malloc_trim(0);
  for (auto _ : state) {
    const double before = rss_mb();
    double peak = before;
    const auto t0 = std::chrono::steady_clock::now();
    auto client = send_all(rt, peer.base_url());
    while (client->active_requests() > 0) {
      peak = std::max(peak, rss_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    client.reset();
    state.counters["all_ended_s"] = seconds;
    state.counters["rss_before_mb"] = before;
    state.counters["rss_peak_mb"] = peak;
    state.counters["rss_after_mb"] = rss_mb();
    state.counters["rss_growth_mb"] = rss_mb() - before;
    // What stays once the allocator hands freed pages back: memory still held, not free lists.
    ::malloc_trim(0);
    state.counters["rss_growth_trimmed_mb"] = rss_mb() - before;
  }
  rt.stop();
  peer.stop();
}

void BM_Analytics_1000ToSilentPeer(benchmark::State& state) {
  zc_test::TempDir data("zc-silent-bench");
  ::setenv("HARKWELL_POSTHOG_KEY", "phc_bench", 1);
  thousand_to_silence(state, [&](zc_runtime::Runtime& rt, const std::string& url) {
    ::setenv("HARKWELL_POSTHOG_HOST", url.c_str(), 1);
    auto a = telemetry::Analytics::create("0.1.3", data.path(), rt.executor());
    for (int i = 0; i < 1000; ++i) a->send("app_opened", properties());
    // Sends start on the runtime: wait until all are under way before counting.
    while (a->client->active_requests() < 1000) std::this_thread::yield();
    return a->client;
  });
}
BENCHMARK(BM_Analytics_1000ToSilentPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Reference_Bare1000PostsToSilentPeer(benchmark::State& state) {
  thousand_to_silence(state, [](zc_runtime::Runtime& rt, const std::string& url) {
    auto client = zc_net::HttpClient::create(rt.executor());
    for (int i = 0; i < 1000; ++i) {
      zc_net::RequestOptions options;
      options.total_timeout = std::chrono::seconds(6);
      client->async_send(zc_net::Request{"POST",
                                         url + "/capture/",
                                         {{"Content-Type", "application/json"}},
                                         std::string(R"({"event":"app_opened"})")},
                         std::move(options), [](std::exception_ptr, zc_net::Response) {});
    }
    return client;
  });
}
BENCHMARK(BM_Reference_Bare1000PostsToSilentPeer)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
