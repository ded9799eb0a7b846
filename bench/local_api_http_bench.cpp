// Requests per second and latency of GET "/v1/health" and token-checked GET "/v1/status" on 8
// keep-alive loopback connections, beside a bare Beast server answering a fixed 200 on the same
// runtime; and 401s for tokens wrong in their first or their last byte.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <barrier>
#include <thread>

#include "local_api_bench.hpp"
#include "zc_local_api/auth.hpp"
#include "zc_runtime/task.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace local_api_bench;

// Errors come back as values beside the result instead of as exceptions, so the loops below can
// end quietly when a peer disconnects.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kConnections = 8;
constexpr int kPerConnection = 5000;

// The reference: Beast's own reader and writer, a fixed 200 for every request.
asio::awaitable<void> bare_connection(tcp::socket socket) {
  // The buffer lives across requests because a read may take in bytes of the next one. The request
  // is made anew each time, so no fields carry over.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    auto [ec, n] = co_await http::async_read(socket, buffer, request, kAwait);
    (void)n;
    if (ec) co_return;
    http::response<http::string_body> answer{http::status::ok, request.version()};
    answer.set(http::field::content_type, "application/json");
    answer.body() = R"({"ok":true})";
    answer.keep_alive(request.keep_alive());
    // Sets the Content-Length, by which the client finds the end of the answer on a connection
    // that stays open.
    answer.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, answer, kAwait);
    (void)wn;
    if (wec) co_return;
  }
}

asio::awaitable<void> bare_server(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    // Turns off the delay that gathers small writes, which would otherwise show up in the
    // latencies of these short answers.
    socket.set_option(tcp::no_delay(true));
    zc_runtime::spawn(acceptor->get_executor(), bare_connection(std::move(socket)));
  }
}

struct Load {
  double p50_us = 0, p99_us = 0, rps = 0;
};

Load drive(std::uint16_t port, const std::string& request) {
  // Each thread fills only its own inner vector and the outer one keeps its size, so no lock is
  // needed.
  std::vector<std::vector<double>> latencies(kConnections);
  // The eight clients and the measuring thread meet here, so the clock starts when all connections
  // are warmed up.
  std::barrier start(kConnections + 1);
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      const int fd = connect_loopback(port);
      std::string buf;
      // 200 unmeasured requests per connection let the connection and the server settle. Their
      // status isn't looked at.
      for (int i = 0; i < 200; ++i) {
        send_all(fd, request);
        read_answer(fd, buf);
      }
      start.arrive_and_wait();
      auto& mine = latencies[static_cast<std::size_t>(c)];
      // Reserving up front keeps reallocations out of the loop that determines the throughput.
      mine.reserve(kPerConnection);
      for (int i = 0; i < kPerConnection; ++i) {
        const auto t0 = Clock::now();
        send_all(fd, request);
        // Nothing catches this inside the thread, so a wrong status terminates the whole program
        // instead of entering the figures.
        if (read_answer(fd, buf) != 200) throw std::runtime_error("not 200");
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : clients) t.join();
  // The time runs until the slowest connection is done. With 8 * 5,000 = 40,000 answers in 2 s,
  // the rate is 20,000 per second. Each connection has one request under way at a time, so latency
  // limits the rate.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Load load;
  load.rps = static_cast<double>(all.size()) / seconds;
  load.p50_us = percentile(all, 0.50);
  load.p99_us = percentile(all, 0.99);
  return load;
}

void report(benchmark::State& state, const Load& load) {
  state.counters["p50_us"] = load.p50_us;
  state.counters["p99_us"] = load.p99_us;
  state.counters["requests_per_s"] = load.rps;
}

void BM_Http_BareBeast(benchmark::State& state) {
  ApiFixture api;  // the same runtime and engine as the measured server
  // Port 0 lets the system choose a free port, which is read back below for the clients.
  auto acceptor = std::make_shared<tcp::acceptor>(
      api.rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor->local_endpoint().port();
  auto server = zc_runtime::spawn(api.rt.executor(), bare_server(acceptor));
  for (auto _ : state)
    report(state, drive(port, "GET /v1/health HTTP/1.1\r\n" + host_line(port) + "\r\n"));
  // The accept loop runs until it meets an error, so it is cancelled once the load is done.
  server.cancel();
}
BENCHMARK(BM_Http_BareBeast)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Http_Health(benchmark::State& state) {
  ApiFixture api;
  for (auto _ : state)
    report(state,
           drive(api.port(), "GET /v1/health HTTP/1.1\r\n" + host_line(api.port()) + "\r\n"));
}
BENCHMARK(BM_Http_Health)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Http_Status(benchmark::State& state) {
  ApiFixture api;
  const std::string request = "GET /v1/status HTTP/1.1\r\n" + host_line(api.port()) +
                              "Authorization: Bearer " + api.running.token + "\r\n\r\n";
  for (auto _ : state) report(state, drive(api.port(), request));
}
BENCHMARK(BM_Http_Status)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Works on its own copy and keeps the length, so a rejection can't come from a size difference. An
// 'a' becomes 'b' and anything else becomes 'a', so the result differs from the token. The index
// must lie inside it.
std::string wrong_at(std::string token, std::size_t index) {
  token[index] = token[index] == 'a' ? 'b' : 'a';
  return token;
}

// 401s on one keep-alive connection, the two wrong tokens taking turns so that both meet the
// same conditions; the means must not tell them apart.
void BM_Http_WrongTokenFirstVsLastByte(benchmark::State& state) {
  ApiFixture api;
  const auto& token = api.running.token;
  const std::string first = "GET /v1/status HTTP/1.1\r\n" + host_line(api.port()) +
                            "Authorization: Bearer " + wrong_at(token, 0) + "\r\n\r\n";
  // Index 63 is the last byte of a 64-character token; a change of the token's length must be
  // followed here.
  const std::string last = "GET /v1/status HTTP/1.1\r\n" + host_line(api.port()) +
                           "Authorization: Bearer " + wrong_at(token, 63) + "\r\n\r\n";
  constexpr int kTries = 100'000;
  std::vector<double> first_us, last_us;
  first_us.reserve(kTries);
  last_us.reserve(kTries);
  for (auto _ : state) {
    const int fd = connect_loopback(api.port());
    std::string buf;
    // Even turns send the first-byte variant and odd turns the last-byte one, 100,000 of each, so
    // a slow drift of the machine touches both means alike.
    for (int i = 0; i < 2 * kTries; ++i) {
      const bool is_first = (i % 2) == 0;
      const auto t0 = Clock::now();
      send_all(fd, is_first ? first : last);
      if (read_answer(fd, buf) != 401) throw std::runtime_error("not 401");
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      (is_first ? first_us : last_us).push_back(us);
    }
    ::close(fd);
  }
  const double a = mean(first_us), b = mean(last_us);
  state.counters["mean_first_us"] = a;
  state.counters["mean_last_us"] = b;
  // Positive when the last-byte variant takes longer: means of 50 and 50.5 us give 1 percent.
  state.counters["diff_pct"] = 100.0 * (b - a) / a;
}
BENCHMARK(BM_Http_WrongTokenFirstVsLastByte)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The comparison itself, in batches of 1,000, the two wrong tokens taking turns.
void BM_TokenCompareFirstVsLastByte(benchmark::State& state) {
  const auto token = zc_local_api::new_token();
  const auto first = wrong_at(token, 0), last = wrong_at(token, 63);
  double first_ns = 0, last_ns = 0;
  std::int64_t batches = 0;
  for (auto _ : state) {
    for (const bool is_first : {true, false}) {
      const auto& offered = is_first ? first : last;
      const auto t0 = Clock::now();
      // One comparison is too short for the clock to time well, so 1,000 are timed together and
      // the result is divided by 1,000.
      for (int i = 0; i < 1000; ++i) {
        benchmark::DoNotOptimize(zc_local_api::token_matches(offered, token));
      }
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 1000;
      (is_first ? first_ns : last_ns) += ns;
    }
    ++batches;
  }
  // first_ns sums one per-call average for each batch, so dividing by the number of batches gives
  // the mean per comparison. 100 iterations make 100,000 comparisons per token.
  state.counters["mean_first_ns"] = first_ns / static_cast<double>(batches);
  state.counters["mean_last_ns"] = last_ns / static_cast<double>(batches);
  state.counters["diff_pct"] = 100.0 * (last_ns - first_ns) / first_ns;
}
BENCHMARK(BM_TokenCompareFirstVsLastByte)->Iterations(100);

}  // namespace
