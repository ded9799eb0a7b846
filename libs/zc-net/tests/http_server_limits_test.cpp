// What the HTTP server allows peers that hold connections: time limits on heads and bodies, a
// cap on open connections, and an accept loop that waits out a lack of descriptors; meanwhile
// other clients are served. The stalling peers are a Python process of their own.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zc_net/http_server.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_runtime/task.hpp"
#include "zc_runtime/timer.hpp"
#include "zc_test/raw_client.hpp"
#include "zc_test/stalling_peers.hpp"

namespace zc_net::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using zc_test::bytewise;
using Seen = zc_test::RawExchange;

Seen talk(std::uint16_t port, const std::vector<std::string>& pieces,
          std::chrono::milliseconds gap = 0ms) {
  return zc_test::raw_exchange_tcp(port, pieces, gap);
}

class ServerLimits : public ::testing::Test {
 protected:
  ~ServerLimits() override {
    server_.cancel();
    rt_.stop();
  }

  // The server on a free loopback port: "/echo" answers with the request's body, "/slow" after
  // 1.5 s, anything else "ok".
  void start(ServerOptions options) {
    rt_.start();
    auto acceptor = std::make_shared<tcp::acceptor>(
        rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor->local_endpoint().port();
    auto failures = failures_;
    server_ =
        zc_runtime::spawn(rt_.executor(), [acceptor, options, failures]() -> asio::awaitable<void> {
          Handler handler = [failures](Request& request) -> asio::awaitable<Response> {
            if (request.path() == "/echo") {
              std::string body;
              try {
                body = co_await request.body(1024 * 1024);
              } catch (const std::exception& e) {
                failures->note(e.what());
                throw;
              }
              co_return Response::text(200, "text/plain", body);
            }
            if (request.path() == "/slow") co_await zc_runtime::sleep(1500ms);
            co_return Response::text(200, "text/plain", "ok");
          };
          co_await serve(*acceptor, std::move(handler), options);
        });
  }

  // What handlers caught from Request::body.
  struct Failures {
    std::mutex mu;
    std::vector<std::string> seen;
    void note(std::string what) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(what));
    }
    std::vector<std::string> all() {
      std::lock_guard lock(mu);
      return seen;
    }
  };

  zc_runtime::Runtime rt_{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  zc_runtime::TaskHandle server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();
};

const std::string kGet = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGetAndClose = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(ServerLimits, HeadsMustArriveInTimeAndBodiesKeepMoving) {
  ServerOptions options;
  options.head_timeout = 500ms;
  options.body_idle_timeout = 1000ms;
  start(options);

  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
    bool answered;               // a 200 came before the close
    Clock::duration not_before;  // the close came no sooner
  };
  const std::string forty(40, 'b');
  const std::vector<Case> cases = {
      {"a head never finished", {"GET /ok HTTP/1.1\r\nHost: x\r\n"}, 0ms, false, 500ms},
      // The head's limit counts from its start, however steadily its bytes come.
      {"a head trickled byte by byte",
       bytewise("GET /ok HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(30, 'p') + "\r\n\r\n"), 50ms,
       false, 500ms},
      {"a kept connection with no next request", {kGet}, 0ms, true, 500ms},
      {"a body that stops",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", std::string(10, 'b')},
       0ms,
       false,
       1000ms},
  };
  // A body that keeps moving is read to its end, though it takes longer than both limits; a
  // handler that takes longer is not cut short by them either.
  std::vector<std::string> trickled = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n"
      "Connection: close\r\n\r\n"};
  for (const auto& piece : bytewise(forty)) trickled.push_back(piece);

  // All at once, so that the test takes as long as its longest case.
  std::vector<std::future<Seen>> runs;
  for (const auto& c : cases)
    runs.push_back(std::async(std::launch::async, [&] { return talk(port_, c.pieces, c.gap); }));
  auto trickled_run = std::async(std::launch::async, [&] { return talk(port_, trickled, 50ms); });
  auto slow_run = std::async(std::launch::async, [&] {
    return talk(port_, {"GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  });

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Seen seen = runs[i].get();
    EXPECT_TRUE(seen.closed);
    EXPECT_GE(seen.until_closed, cases[i].not_before);
    if (cases[i].answered) {
      EXPECT_EQ(seen.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen.received;
    } else {
      EXPECT_EQ(seen.received, "");
    }
  }
  const Seen body = trickled_run.get();
  EXPECT_EQ(body.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << body.received;
  EXPECT_EQ(body.received.substr(body.received.size() - forty.size()), forty);
  const Seen slow = slow_run.get();
  EXPECT_EQ(slow.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << slow.received;
  // The handler of the stopped body learnt why.
  EXPECT_EQ(failures_->all(), std::vector<std::string>{"request body stalled"});
}

TEST_F(ServerLimits, StalledPeersAreCappedAndTimedOutWhileAClientIsServed) {
  ServerOptions options;
  options.head_timeout = 250ms;  // the default cap of 256
  start(options);
  const std::size_t before = zc_test::open_descriptors();

  auto peers = zc_test::StallingPeers::tcp(port_, 5000, "GET /ok HTTP/1.1\r\nHost: x\r\n");
  peers->start();
  ASSERT_TRUE(peers->wait_started(60s)) << peers->failure();
  const auto cpu_before = zc_test::process_cpu_time_but_caller();
  const auto wall_before = Clock::now();

  // A client that comes while thousands of stalled peers are queued ahead of it.
  auto client = std::async(std::launch::async, [&] { return talk(port_, {kGetAndClose}); });
  std::size_t most = 0;
  const auto give_up = Clock::now() + 60s;
  while (!peers->wait_closed(50ms) && peers->failure().empty() && Clock::now() < give_up)
    most = std::max(most, zc_test::open_descriptors());
  const auto cpu = zc_test::process_cpu_time_but_caller() - cpu_before;
  const auto wall = Clock::now() - wall_before;
  const auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
  std::printf("HTTP, 5000 stalled peers: CPU %.0f ms over %.2f s, %zu descriptors at most\n",
              static_cast<double>(cpu.count()) / 1000, static_cast<double>(wall_us) / 1e6,
              most - before);

  ASSERT_TRUE(peers->wait_closed(0ms))
      << "the stalled peers were not all closed; " << peers->failure();
  EXPECT_EQ(peers->answered(), 0u) << "a late head gets no answer";
  const Seen seen = client.get();
  EXPECT_EQ(seen.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen.received;
  // Never more connections than the cap (beside the client's own and the listing's).
  EXPECT_LE(most, before + kMaxConnections + 8) << "before: " << before;
  // Holding, timing out and closing them all costs the server little: at most a fifth of one core
  // over the hold (the watching thread's own listing of descriptors left out).
  EXPECT_LT(cpu.count(), wall_us / 5);
}

TEST_F(ServerLimits, LackingDescriptorsPausesTheAcceptLoop) {
  ServerOptions options;
  options.head_timeout = 100ms;
  start(options);
  // Made first: nothing may open a descriptor while they are squeezed.
  auto peers = zc_test::StallingPeers::tcp(port_, 40, "GET /ok HTTP/1.1\r\nHost: x\r\n");
  const auto run = zc_test::drain_out_of_descriptors(*peers, 4, "HTTP");
  EXPECT_TRUE(run.drained) << peers->failure();
  EXPECT_LT(run.cpu_us, run.wall_us / 5);
  const Seen seen = talk(port_, {kGetAndClose});
  EXPECT_EQ(seen.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen.received;
}

}  // namespace
}  // namespace zc_net::server
