// The model clients' hot paths: building a request for a long transcript, reading a fenced
// answer, one chat_json round trip against a loopback provider next to the curl command sending
// the same request, and 200 concurrent calls on a two-thread runtime while a 10 ms ticker runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "generated_text.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_insight/llm/chat_protocols.hpp"
#include "zc_insight/llm/http_llm.hpp"
#include "zc_insight/llm/provider_rules.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_runtime/timer.hpp"
#include "zc_test/http_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace zc_insight::llm;
using Clock = std::chrono::steady_clock;

// Transcript-like text of about `bytes` bytes.
std::string transcript(std::size_t bytes) {
  // With a fixed seed, equal sizes give equal text, so the client and curl benchmarks send the
  // same 18 KB user message.
  std::mt19937_64 rng(7);
  const auto vocabulary = make_vocabulary_of(rng);
  std::string out;
  while (out.size() < bytes)
    out += "[12:34] Speaker 1: " + make_sentence(vocabulary, rng, 14) + "\n";
  // The loop overshoots by up to one line; cutting back makes the length exact, such as 18 * 1024
  // = 18,432 bytes, even if the last line ends in mid-word.
  out.resize(bytes);
  return out;
}

// A model's JSON answer of about `bytes` bytes.
std::string model_answer(std::size_t bytes) {
  std::mt19937_64 rng(11);
  const auto vocabulary = make_vocabulary_of(rng);
  zc_core::json::Value points = zc_core::json::Value::array();
  std::string text;
  // The size is judged on the whole serialized document, so it is dumped again after each point.
  // That is repeated work, but it happens in setup, outside the timed loops. The result passes the
  // target by at most one point and is always complete JSON.
  while (text.size() < bytes) {
    points.push_back({{"kind", "key_point"}, {"text", make_sentence(vocabulary, rng, 12)}});
    text = zc_core::json::dump_compact(zc_core::json::Value{{"points", points}});
  }
  return text;
}

// A recorded-style chat-completions response carrying `content`.
std::string provider_response(const std::string& content) {
  // The answer is itself JSON carried inside a JSON string, so its quotes must be escaped:
  // {"points" turns into {\"points\" within the content field. The literals below add no quotes
  // around it, so append_string has to supply them.
  std::string quoted;
  zc_core::json::append_string(quoted, content);
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1718000000,"model":"m",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":)" +
         quoted +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":5000,"completion_tokens":600,)"
         R"("prompt_tokens_details":{"cached_tokens":0}}})";
}

// Expects a base without the /v1 suffix, which is added here to fit the /v1/chat/completions route
// the test servers answer on.
zc_core::config::LlmProvider loopback_provider(const std::string& base) {
  zc_core::config::LlmProvider p;
  p.base_url = base + "/v1";
  p.model = "gpt-4o";
  p.api_key = "sk-bench";
  p.prices = {2.5, 1.25, 10};
  return p;
}

// Takes the samples by value because it sorts them. With 2,000 samples p50 is the element at index
// 1,000 and p99 the one at index 1,980; a single sample serves as both.
void set_percentiles(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Nothing is sent: the address only fills the provider settings, and the loop measures building
// the body alone.
void BM_OpenAiRequestBody18KB(benchmark::State& state) {
  const auto provider = loopback_provider("https://api.example.com");
  const std::string system(1200, 's');
  const std::string user = transcript(18 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(openai_request_body(provider, system, user, 2048));
}
BENCHMARK(BM_OpenAiRequestBody18KB)->Unit(benchmark::kMicrosecond);

void BM_ParseJsonLoose4KBFenced(benchmark::State& state) {
  // Prose before the fence and a newline after it make the parser find the JSON inside the text
  // instead of receiving it bare.
  const std::string fenced = "Here is the summary:\n```json\n" + model_answer(4 * 1024) + "\n```\n";
  for (auto _ : state) benchmark::DoNotOptimize(parse_json_loose(fenced));
}
BENCHMARK(BM_ParseJsonLoose4KBFenced)->Unit(benchmark::kMicrosecond);

// A loopback provider and a client on a two-thread runtime.
struct Loopback {
  // A provider in this process, or the one at `base`.
  explicit Loopback(std::string base = {}) : rt({.worker_threads = 2, .blocking_threads = 1}) {
    // With a base given, the member server gets no route and is never started, and the client
    // talks to the other provider. Otherwise the address is read only after start().
    if (base.empty()) {
      server.on("POST", "/v1/chat/completions",
                zc_test::Reply::json(200, provider_response(model_answer(2 * 1024))));
      server.start();
      base = server.base_url();
    }
    rt.start();
    zc_core::config::LlmConfig config = zc_core::config::LlmConfig::json_blank();
    // The selected name and the key in providers have to be the same string.
    config.use = "bench";
    config.providers["bench"] = loopback_provider(base);
    llm = HttpLlm::from_config(rt.executor(), config);
  }
  // Tears down from the user to the used: the client goes while the runtime whose executor it was
  // given still exists, then the runtime stops, and the server last, so no call is still running
  // against a stopped provider.
  ~Loopback() {
    llm.reset();
    rt.stop();
    server.stop();
  }
  zc_test::HttpServer server;
  zc_runtime::Runtime rt;
  std::shared_ptr<HttpLlm> llm;
  const std::string system = std::string(1200, 's');
  const std::string user = transcript(18 * 1024);
};

// One chat_json call, timed inside the runtime (no hand-over to the benchmark thread).
void BM_ChatJsonLoopback(benchmark::State& state) {
  Loopback lb;
  // Captures by reference, which holds because block_on does not return before the coroutine has
  // finished. Both clock reads happen inside it, so waking the benchmark thread is not counted.
  auto one = [&]() -> asio::awaitable<double> {
    const auto t0 = Clock::now();
    auto answer = co_await lb.llm->chat_json(lb.system, lb.user, 2048);
    benchmark::DoNotOptimize(answer);
    co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  for (int i = 0; i < 20; ++i) lb.rt.block_on(one);  // warm the connection
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(lb.rt.block_on(one));
    // Samples are in microseconds and the library wants seconds: 250 becomes 0.00025.
    state.SetIterationTime(us.back() / 1e6);
  }
  set_percentiles(state, std::move(us));
}
BENCHMARK(BM_ChatJsonLoopback)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The curl command sending the same request `count` times in one process (one kept-alive
// connection); the time per request.
void curl_command(benchmark::State& state, int count) {
  zc_test::HttpServer server;
  server.on("POST", "/v1/chat/completions",
            zc_test::Reply::json(200, provider_response(model_answer(2 * 1024))));
  server.start();
  const auto dir = std::filesystem::temp_directory_path() / "zc_insight_bench_curl";
  std::filesystem::create_directories(dir);
  const auto provider = loopback_provider(server.base_url());
  {
    // The inner scope closes and flushes both files before curl starts; without it, curl could
    // read a configuration that is still partly buffered.
    std::ofstream(dir / "body.json", std::ios::binary)
        << openai_request_body(provider, std::string(1200, 's'), transcript(18 * 1024), 2048);
    std::ofstream config(dir / "curl.conf");
    config << "silent\nshow-error\nheader = \"Authorization: Bearer sk-bench\"\n"
           << "header = \"Content-Type: application/json\"\n"
           << "data-binary = \"@" << (dir / "body.json").string() << "\"\n";
    // One url line per request. The headers and the body file apply to each URL in the
    // configuration, and having a body makes each request a POST.
    for (int i = 0; i < count; ++i)
      config << "url = \"" << chat_completions_url(provider.base_url) << "\"\n";
  }
  const std::string command = "curl --config " + (dir / "curl.conf").string() + " > /dev/null";
  double total_us = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    state.SetIterationTime(us / 1e6);
    total_us += us;
  }
  // Divides by runs and by requests per run: 600,000 us over 3 runs of 1,000 requests gives 200
  // us. Process start-up is included, spread over count.
  state.counters["per_request_us"] = total_us / static_cast<double>(state.iterations()) / count;
  // Both counters add up over all iterations. Three runs of 1,000 requests give 3,000 requests,
  // and 3 connections if each run keeps its one connection alive.
  state.counters["connections"] = static_cast<double>(server.connections_accepted());
  state.counters["requests"] = static_cast<double>(server.request_count());
  server.stop();
  std::filesystem::remove_all(dir);
}
// Many requests in one process make curl's start-up nearly vanish from the per-request time; the
// single-request variant below shows that cost in full.
void BM_CurlCommand1000Requests(benchmark::State& state) {
  curl_command(state, 1000);
}
void BM_CurlCommandOnce(benchmark::State& state) {
  curl_command(state, 1);
}
BENCHMARK(BM_CurlCommand1000Requests)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommandOnce)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The loopback provider in a child process, so that its work and memory churn stay out of the
// measured process, as a real provider's would.
struct ForkedProvider {
  ForkedProvider() {
    // The pipe carries the port and also serves as the ready signal: the child writes only after
    // its server has started, so the parent's read blocks until calls can be made.
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      zc_test::HttpServer server;
      server.on("POST", "/v1/chat/completions",
                zc_test::Reply::json(200, provider_response(model_answer(2 * 1024))));
      server.start();
      const std::uint16_t port = server.port();
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      // Keeps the child alive while its server answers, until the destructor's SIGTERM ends it.
      // The child must never return from this constructor, or it would go on to run the benchmarks
      // as a second process; _exit also avoids flushing output buffers copied from the parent.
      pause();
      _exit(0);
    }
    std::uint16_t port = 0;
    if (read(ready[0], &port, sizeof port) != sizeof port) std::abort();
    close(ready[0]);
    close(ready[1]);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  // Waiting after the signal reaps the child, so no zombie is left and the provider is gone when
  // the destructor returns.
  ~ForkedProvider() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
  std::string base;
};

// 200 calls at once on the two runtime threads against a provider in another process, while a
// 10 ms ticker on the same runtime notes how late its ticks come.
void BM_200ConcurrentCalls(benchmark::State& state) {
  // Must come before the Loopback: fork copies only the calling thread, so it should happen before
  // this benchmark's runtime threads exist. The order also means the client is destroyed first and
  // the provider process after it.
  ForkedProvider provider;
  Loopback lb(provider.base);
  // The first round also opens the 200 connections; the later ones reuse them.
  double cold_ms = 0, cold_slip_ms = 0, warm_ms = 0, warm_slip_ms = 0;
  bool cold = true;
  for (auto _ : state) {
    // Fresh counters for each round, shared with the spawned coroutines. The 200 in the ticker's
    // condition must match the number of calls started below, since reaching it is what ends the
    // ticker.
    auto done = std::make_shared<std::atomic<int>>(0);
    auto slip_us = std::make_shared<std::atomic<double>>(0);
    // Started before the calls, so that the burst of launching them is observed too. A late tick
    // means both runtime threads were busy when it was due.
    auto ticker = lb.rt.spawn([done, slip_us]() -> asio::awaitable<void> {
      zc_runtime::Interval interval(co_await asio::this_coro::executor,
                                    std::chrono::milliseconds(10));
      while (done->load() < 200) {
        const auto scheduled = co_await interval.tick();
        const double late =
            std::chrono::duration<double, std::micro>(Clock::now() - scheduled).count();
        // A separate load and store is enough for the maximum because the ticker is the only
        // writer.
        if (late > slip_us->load()) slip_us->store(late);
      }
    });
    const auto t0 = Clock::now();
    std::vector<zc_runtime::TaskHandle> calls;
    for (int i = 0; i < 200; ++i) {
      calls.push_back(lb.rt.spawn([&lb, done]() -> asio::awaitable<void> {
        auto answer = co_await lb.llm->chat_json(lb.system, lb.user, 2048);
        benchmark::DoNotOptimize(answer);
        ++*done;
      }));
    }
    // Joins in launch order, which still takes as long as the slowest call, so the time covers the
    // whole batch.
    lb.rt.block_on([&]() -> asio::awaitable<void> {
      for (auto& c : calls) co_await c.join();
    });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Joined after the time is taken: the ticker checks its condition only between ticks and may
    // need one more interval of about 10 ms, which must not count towards the calls.
    lb.rt.block_on(ticker.join());
    state.SetIterationTime(ms / 1e3);
    const double slip_ms = slip_us->load() / 1e3;
    if (cold) {
      cold_ms = ms;
      cold_slip_ms = slip_ms;
    } else {
      // Of the 8 iterations the first fills the cold figures and the other 7 are reduced to their
      // worst, so one slow warm round shows up instead of being averaged away. Time and slip are
      // maximized separately and may come from different rounds.
      warm_ms = std::max(warm_ms, ms);
      warm_slip_ms = std::max(warm_slip_ms, slip_ms);
    }
    cold = false;
  }
  state.counters["cold_done_ms"] = cold_ms;
  state.counters["cold_slip_ms"] = cold_slip_ms;
  state.counters["warm_worst_done_ms"] = warm_ms;
  state.counters["warm_worst_slip_ms"] = warm_slip_ms;
}
BENCHMARK(BM_200ConcurrentCalls)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
