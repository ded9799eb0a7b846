// The account's tokens under load:
// - access_token() on a valid session, 64 tasks x 10,000 calls on a 2-thread runtime, latency per
//   call (p50/p99/max in microseconds) and keyring reads, beside the same load on a bare
//   AsyncMutex lock/unlock;
// - 50 callers at once on an expiring session: refreshes sent and the time until each caller has
//   its token (p50/max in milliseconds), beside one bare HttpClient POST to the same backend.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "harkwell_desktop/account/client.hpp"
#include "zc_net/http_client.hpp"
#include "zc_runtime/async_mutex.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_runtime/task.hpp"
#include "zc_test/account_backend.hpp"

namespace {

namespace account = harkwell_desktop::account;
using Clock = std::chrono::steady_clock;

// Measures how long callers wait for an account token, against a local test backend and an
// in-memory keychain. Backend points the account settings at the test server, and its client()
// stores a session before it creates the client that will use it. With a long-lived session,
// hammer() runs many tasks of awaited calls, and a bare mutex under the same load gives the
// reference. With a session about to expire, 50 tasks ask at once and the refreshes are counted,
// beside a plain POST of the same kind. Clients are released before their runtime is stopped.
constexpr int kTasks = 64;
constexpr int kCalls = 10'000;

// Takes its own copy to sort and needs at least one sample. With 640,000 samples p50 is the
// element at index 320,000 and p99 the one at 633,600.
void report_us(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

// The constructor exports the server's address and key to the environment, so a Backend has to
// exist before an account client is created.
struct Backend {
  zc_test::AccountBackend backend;
  std::shared_ptr<harkwell_desktop::platform::MemoryKeychain> keychain =
      std::make_shared<harkwell_desktop::platform::MemoryKeychain>();
  Backend() {
    ::setenv("HARKWELL_SUPABASE_URL", backend.url().c_str(), 1);
    ::setenv("HARKWELL_SUPABASE_PUBLISHABLE_KEY",
             zc_test::AccountBackend::publishable_key().c_str(), 1);
  }
  // The keychain entry is named after the server's address without its last character, the slash
  // to which BM_Reference_BarePost appends its path.
  std::string service() const {
    return "com.harkwell.desktop.auth." + backend.url().substr(0, backend.url().size() - 1);
  }
  // expires_in is in seconds from now: 3600 gives a session that stays valid for the whole run, 10
  // one that is due for a refresh. Each call issues new tokens and overwrites the stored session.
  std::shared_ptr<account::AccountClient> client(zc_runtime::Runtime& rt, std::int64_t expires_in) {
    const auto t = backend.issue();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    keychain->put(
        service(), "session",
        account::Session{t.access_token, t.refresh_token, now + expires_in, {}}.to_json());
    account::AccountOptions o;
    o.keychain = keychain;
    o.ca_file = backend.ca_file().string();
    return account::AccountClient::create(rt.executor(), o);
  }
};

// Runs kTasks tasks of kCalls awaited calls each; the latency of every call.
template <class Call>
std::vector<double> hammer(zc_runtime::Runtime& rt, Call call) {
  // The tasks hold references to all, mu and call, which is sound because this function returns
  // only after joining each of them.
  std::vector<double> all;
  std::mutex mu;
  std::vector<zc_runtime::TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(zc_runtime::spawn(rt.executor(), [&]() -> boost::asio::awaitable<void> {
      // Samples are gathered per task, in memory reserved beforehand, so neither the shared lock
      // nor a reallocation disturbs the measured calls.
      std::vector<double> mine;
      mine.reserve(kCalls);
      for (int i = 0; i < kCalls; ++i) {
        // The time runs until the task is resumed, so waiting for others and for a free thread
        // counts as latency.
        const auto t0 = Clock::now();
        co_await call();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    }));
  }
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    for (auto& t : tasks) co_await t.join();
  });
  return all;
}

void BM_Token_ValidSession_64x10000(benchmark::State& state) {
  Backend b;
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{2, 1});
  rt.start();
  auto client = b.client(rt, 3600);
  std::vector<double> us;
  for (auto _ : state) {
    us = hammer(rt, [&]() -> boost::asio::awaitable<void> {
      benchmark::DoNotOptimize(co_await client->access_token());
    });
  }
  report_us(state, std::move(us));
  // Read against the 640,000 calls: a small number means that tokens are served without going to
  // the keyring each time.
  state.counters["keyring_reads"] = static_cast<double>(b.keychain->gets());
  state.counters["backend_requests"] = static_cast<double>(b.backend.requests().size());
  client.reset();
  rt.stop();
}
// One iteration already makes 640,000 calls, and a further one would replace the samples in us.
BENCHMARK(BM_Token_ValidSession_64x10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Reference_AsyncMutex_64x10000(benchmark::State& state) {
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{2, 1});
  rt.start();
  zc_runtime::AsyncMutex mutex;
  std::vector<double> us;
  for (auto _ : state) {
    // The guard is released as soon as the coroutine ends, so this is the cost of lock and unlock
    // with 64 tasks competing.
    us = hammer(rt, [&]() -> boost::asio::awaitable<void> { auto guard = co_await mutex.lock(); });
  }
  report_us(state, std::move(us));
  rt.stop();
}
BENCHMARK(BM_Reference_AsyncMutex_64x10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Token_Expiring_50Callers(benchmark::State& state) {
  Backend b;
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{2, 1});
  rt.start();
  std::vector<double> ms;
  double max_refreshes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs a new client and a newly stored session, since the round before has already
    // refreshed its own. The setup is kept out of the timing.
    auto client = b.client(rt, 10);
    const std::size_t before = b.backend.refreshes();
    state.ResumeTiming();
    // All 50 callers share this start, so a caller's figure includes the time until its task was
    // spawned and run.
    const auto t0 = Clock::now();
    std::vector<zc_runtime::TaskHandle> tasks;
    std::mutex mu;
    std::vector<std::string> tokens;
    for (int i = 0; i < 50; ++i) {
      tasks.push_back(zc_runtime::spawn(rt.executor(), [&]() -> boost::asio::awaitable<void> {
        auto token = co_await client->access_token();
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::lock_guard lock(mu);
        ms.push_back(took);
        tokens.push_back(std::move(token));
      }));
    }
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      for (auto& t : tasks) co_await t.join();
    });
    state.PauseTiming();
    // The backend's count runs over all rounds, hence the difference. Keeping the largest one
    // makes a single round with an extra refresh visible, where an average would hide it.
    max_refreshes = std::max(max_refreshes, static_cast<double>(b.backend.refreshes() - before));
    // All tasks have been joined, so tokens is read without the lock. Callers that shared one
    // refresh hold the same token, so all 50 must equal the first.
    if (std::count(tokens.begin(), tokens.end(), tokens.front()) != 50)
      state.SkipWithError("callers got different tokens");
    client.reset();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["refreshes_per_round"] = max_refreshes;
  rt.stop();
}
BENCHMARK(BM_Token_Expiring_50Callers)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Reference_BarePost(benchmark::State& state) {
  Backend b;
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{2, 1});
  rt.start();
  zc_net::ClientOptions co;
  co.ca_file = b.backend.ca_file().string();
  auto http = zc_net::HttpClient::create(rt.executor(), co);
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // Issued anew for each round and outside the timing, so no round sends a refresh token that
    // was already used.
    const auto t = b.backend.issue();
    // A fresh client per round, as the account's first refresh has no pooled connection either.
    http = zc_net::HttpClient::create(rt.executor(), co);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto r = rt.block_on(http->post(b.backend.url() + "auth/v1/token?grant_type=refresh_token",
                                    R"({"refresh_token":")" + t.refresh_token + "\"}",
                                    "application/json",
                                    {{"apikey", zc_test::AccountBackend::publishable_key()}}));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError("refresh refused");
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  http.reset();
  rt.stop();
}
BENCHMARK(BM_Reference_BarePost)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
