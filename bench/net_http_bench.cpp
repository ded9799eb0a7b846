// Latency of one HTTP round trip through zc_net::HttpClient against the loopback peer, awaited
// from a coroutine on a two-thread runtime (connection reused).
#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zc_net/http_client.hpp"
#include "zc_test/http_server.hpp"

namespace {
namespace asio = boost::asio;

// Each iteration blocks this thread on a future while the io threads run the coroutine, so the
// figure includes spawning it and waking the waiter.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  zc_test::HttpServer server;
  server.on("POST", "/echo",
            [](const zc_test::RecordedRequest& r) { return zc_test::Reply::json(200, r.body); });
  server.start();
  asio::io_context io;
  // Without the guard, run() would return whenever no work is pending, as before the first spawn.
  auto work = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  auto client = zc_net::HttpClient::create(io.get_executor());
  const std::string url = server.url("/echo");
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');

  // Captures nothing and takes its arguments by value, so the coroutine frame owns them across
  // suspensions.
  auto loop = [](std::shared_ptr<zc_net::HttpClient> c, std::string u, std::string b,
                 std::int64_t n) -> asio::awaitable<void> {
    for (std::int64_t i = 0; i < n; ++i) co_await c->post(u, b, "application/json");
  };
  asio::co_spawn(io, loop(client, url, body, 5), asio::use_future).get();  // warm the connection
  for (auto _ : state) {
    asio::co_spawn(io, loop(client, url, body, 1), asio::use_future).get();
  }
  // The echo returns the body, so it counts twice: 64 bytes give 128 per iteration, headers left
  // out.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
  client.reset();
  work.reset();
  io.stop();
  t1.join();
  t2.join();
  server.stop();
}
// Real time, because this thread mostly sleeps in get() and its CPU time would miss the round
// trip.
BENCHMARK(BM_LoopbackRoundTrip)->Arg(64)->Arg(64 * 1024)->UseRealTime();

}  // namespace
