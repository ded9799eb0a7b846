// Several threads at once, with cancellations racing the wake-ups. Each test is bounded: sizes are
// small enough to finish in well under a second on a loaded machine.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "zc_runtime/broadcast.hpp"
#include "zc_runtime/queue.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/timer.hpp"

namespace zc_runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RuntimeTest;

struct Tagged {
  int producer;
  int seq;
};

// Producers on plain threads; the consumer keeps giving up on short time-outs, so cancelled
// receives race with arriving messages. Nothing may be lost, duplicated or reordered.
TEST_F(RuntimeTest, QueueUnderForeignProducersAndCancelledReceivesLosesNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  auto [tx, rx] = bounded_queue<Tagged>(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        while (tx.try_send(Tagged{p, i}) == TrySendResult::full) std::this_thread::yield();
      }
    });
  }
  { auto gone = std::move(tx); }  // the producers' copies keep the queue open
  auto [received, timeouts] = rt_.block_on([&]() -> asio::awaitable<std::pair<int, int>> {
    std::vector<int> next(kProducers, 0);
    int count = 0;
    int gave_up = 0;
    for (;;) {
      std::optional<Tagged> msg;
      try {
        msg = co_await with_timeout(rx.receive(), 20us);
      } catch (const ChannelClosed&) {
        break;
      }
      if (!msg) {
        ++gave_up;
        continue;
      }
      EXPECT_EQ(msg->seq, next[msg->producer]) << "producer " << msg->producer;
      next[msg->producer] = msg->seq + 1;
      ++count;
    }
    co_return std::pair{count, gave_up};
  });
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_EQ(rx.parked_waiters(), 0u);
  RecordProperty("timeouts", timeouts);
}

// One sender, eight receivers of which some are slow: every receiver accounts for every message
// as either received (in order) or reported missed.
TEST_F(RuntimeTest, BroadcastFanOutAccountsForEveryMessage) {
  constexpr int kMessages = 20000;
  constexpr int kReceivers = 8;
  BroadcastSender<int> tx(64);
  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    int last = -1;
    bool ordered = true;
  };
  std::vector<Tally> tallies(kReceivers);
  std::vector<TaskHandle> tasks;
  for (int r = 0; r < kReceivers; ++r) {
    tasks.push_back(rt_.spawn([&, r, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
      Tally& t = tallies[r];
      for (;;) {
        try {
          const int v = co_await rx.receive();
          t.ordered = t.ordered && v > t.last;
          t.last = v;
          ++t.received;
          if (r % 4 == 0 && v % 512 == 0) co_await sleep(200us);  // a slow one
        } catch (const Lagged& e) {
          t.missed += e.missed();
        } catch (const ChannelClosed&) {
          co_return;
        }
      }
    }));
  }
  rt_.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kMessages; ++i) {
      tx.send(i);
      if (i % 64 == 0) co_await asio::post(asio::use_awaitable);  // let receivers run
    }
    tx.close();
  });
  for (auto& t : tasks) rt_.block_on([&]() -> asio::awaitable<void> { co_await t.join(); });
  for (int r = 0; r < kReceivers; ++r) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(tallies[r].ordered);
    EXPECT_EQ(tallies[r].received + tallies[r].missed, std::uint64_t{kMessages});
    EXPECT_EQ(tallies[r].last, kMessages - 1);
  }
}

// Many tasks acquiring with time-outs that often fire: permits are never exceeded and none leak.
TEST_F(RuntimeTest, SemaphoreWithCancelledAcquiresKeepsItsPermits) {
  constexpr std::size_t kPermits = 2;
  Semaphore sem(kPermits);
  std::atomic<int> inside{0};
  std::atomic<bool> exceeded{false};
  std::atomic<int> acquired{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(rt_.spawn([&, i]() -> asio::awaitable<void> {
      std::minstd_rand rng(i);
      for (int round = 0; round < 100; ++round) {
        auto permit = co_await with_timeout(sem.acquire(), std::chrono::microseconds(rng() % 50));
        if (!permit) continue;
        ++acquired;
        if (++inside > static_cast<int>(kPermits)) exceeded = true;
        co_await asio::post(asio::use_awaitable);
        --inside;
      }
    }));
  }
  for (auto& t : tasks) rt_.block_on([&]() -> asio::awaitable<void> { co_await t.join(); });
  EXPECT_FALSE(exceeded.load());
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(sem.available(), kPermits);
  EXPECT_EQ(sem.parked_waiters(), 0u);
}

}  // namespace
}  // namespace zc_runtime
