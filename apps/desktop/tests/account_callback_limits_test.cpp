// What the sign-in's loopback server allows peers that stall while a sign-in waits: a time limit
// on heads, a cap on connections and an accept loop that waits out a lack of descriptors. The
// browser's callback is served all the same. The stalling peers are a Python process of their own.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "harkwell_desktop/account/sign_in.hpp"
#include "runtime_fixture.hpp"
#include "zc_runtime/oneshot.hpp"
#include "zc_test/raw_client.hpp"
#include "zc_test/stalling_peers.hpp"

namespace harkwell_desktop::account {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using CallbackClock = std::chrono::steady_clock;

const std::string kStalledCallback = "GET /cb?code=stalled HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const std::string kCallback = "GET /cb?code=abc&state=st HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A waiting sign-in: its code once it ends. Cancelled when it goes, should it still wait.
struct Waiting {
  ~Waiting() { cancel.reset(); }  // then `code` waits for the wait's end
  std::optional<zc_runtime::OneshotSender<std::monostate>> cancel;
  std::future<std::string> code;
};

struct CallbackLimitsTest : ::testing::Test, testing::TestRuntime {
  // A sign-in that waits on a free loopback port for GET /cb with the state "st"; its server
  // goes `linger` after the callback.
  std::unique_ptr<Waiting> wait(CallbackLimits limits, std::chrono::milliseconds linger = 0ms) {
    tcp::acceptor listener(rt.executor(),
                           tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port = listener.local_endpoint().port();
    auto [tx, rx] = zc_runtime::oneshot<std::monostate>();
    auto waiting = std::make_unique<Waiting>();
    waiting->cancel.emplace(std::move(tx));
    auto params = std::make_shared<WaitParams>(WaitParams{std::move(listener), "st", 120s, "/cb",
                                                          std::move(rx), l10n::Lang::En, linger,
                                                          nullptr, limits});
    waiting->code = std::async(std::launch::async, [this, params] {
      return rt.block_on([params]() -> boost::asio::awaitable<std::string> {
        co_return co_await wait_for_callback(std::move(*params));
      });
    });
    return waiting;
  }

  std::uint16_t port = 0;
};

TEST_F(CallbackLimitsTest, StalledPeersAreCappedAndTimedOutWhileTheCallbackIsServed) {
  // The server stays a second after the callback, with whatever connections it then holds.
  auto sign_in = wait({.head_timeout = 250ms, .max_connections = 16}, 1s);
  const std::size_t before = zc_test::open_descriptors();
  auto peers = zc_test::StallingPeers::tcp(port, 100, kStalledCallback);
  peers->start();
  ASSERT_TRUE(peers->wait_started(30s)) << peers->failure();
  const auto cpu_before = zc_test::process_cpu_time_but_caller();
  const auto wall_before = CallbackClock::now();

  // The browser comes while a hundred stalled peers are queued ahead of it.
  auto browser = std::async(std::launch::async, [this] {
    return zc_test::raw_exchange_tcp(port, {kCallback}, 0ms, 60s);
  });
  std::size_t most = 0;
  do {
    most = std::max(most, zc_test::open_descriptors());
  } while (browser.wait_for(50ms) != std::future_status::ready);
  most = std::max(most, zc_test::open_descriptors());
  const auto cpu = zc_test::process_cpu_time_but_caller() - cpu_before;
  const auto wall = CallbackClock::now() - wall_before;
  const auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
  std::printf("sign-in callback, 100 stalled peers: CPU %.0f ms over %.2f s, %zu descriptors\n",
              static_cast<double>(cpu.count()) / 1000, static_cast<double>(wall_us) / 1e6,
              most - before);

  const auto seen = browser.get();
  EXPECT_EQ(seen.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen.received;
  EXPECT_EQ(sign_in->code.get(), "abc");
  // None of the stalled peers got a page; those still queued went with the server.
  EXPECT_TRUE(peers->wait_closed(30s)) << peers->failure();
  EXPECT_EQ(peers->answered(), 0u);
  EXPECT_LE(most, before + 16 + 8) << "before: " << before;
  // At most a fifth of one core over the hold (the watching thread's own work left out).
  EXPECT_LT(cpu.count(), wall_us / 5);
}

TEST_F(CallbackLimitsTest, LackingDescriptorsPausesTheAcceptLoop) {
  auto sign_in = wait({.head_timeout = 100ms});
  // Made first: nothing may open a descriptor while they are squeezed.
  auto peers = zc_test::StallingPeers::tcp(port, 40, kStalledCallback);
  const auto run = zc_test::drain_out_of_descriptors(*peers, 4, "sign-in callback");
  EXPECT_TRUE(run.drained) << peers->failure();
  EXPECT_LT(run.cpu_us, run.wall_us / 5);
  const auto seen = zc_test::raw_exchange_tcp(port, {kCallback});
  EXPECT_EQ(seen.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen.received;
  EXPECT_EQ(sign_in->code.get(), "abc");
}

}  // namespace
}  // namespace harkwell_desktop::account
