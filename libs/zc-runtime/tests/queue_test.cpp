/*
 * Exercises bounded and unbounded queues from plain threads and coroutines: delivery order,
 * refusal when full, closing from either end, and waking whoever is parked. Tests of a wake-up
 * first poll parked_waiters() and only then send, receive, close or drop a handle, so that the
 * other side is really waiting. That count is read through the receiver but includes waiting sends
 * too.
 */
#include "zc_runtime/queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "zc_runtime/timer.hpp"

namespace zc_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;

TEST_F(RuntimeTest, QueueDeliversInOrderAndWakesAWaitingReceiver) {
  auto [tx, rx] = bounded_queue<int>(8);
  auto received = rt_.block_on([&]() -> boost::asio::awaitable<std::vector<int>> {
    // The thread gets its own sender copy, but shares the receiver by reference with the coroutine
    // that waits on it.
    std::thread producer([tx = tx, &rx = rx] {
      // Sends to a receiver that waits (or, should it never park, to one that will look).
      EXPECT_TRUE(testing::spin_until([&] { return rx.parked_waiters() > 0; }));
      // The captured copy is const inside a lambda that is not mutable, hence the cast. Five
      // messages fit in a capacity of 8, so none can be refused as full, however slow the receiver
      // is.
      for (int i = 0; i < 5; ++i) EXPECT_EQ(const_cast<QueueSender<int>&>(tx).try_send(i), TrySendResult::sent);
    });
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) got.push_back(co_await rx.receive());
    // This blocks the thread running the coroutine, but only briefly: all five messages have
    // arrived, so the producer has nothing left to wait for.
    producer.join();
    co_return got;
  });
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Queue, TrySendOnAFullQueueFailsAtOnceFromAForeignThread) {
  auto [tx, rx] = bounded_queue<std::string>(4096);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(tx.try_send(std::to_string(i)), TrySendResult::sent);
  TrySendResult result{};
  std::string value = "kept";
  std::chrono::steady_clock::duration took{};
  std::thread capture([&] {
    const auto start = std::chrono::steady_clock::now();
    result = tx.try_send(std::move(value));
    took = std::chrono::steady_clock::now() - start;
  });
  // The join also makes the result and the duration written by the thread visible here.
  capture.join();
  EXPECT_EQ(result, TrySendResult::full);
  EXPECT_EQ(value, "kept");  // a refused value is not moved from
  EXPECT_LT(took, 50ms);
  // The oldest message is still at the front, so the refused send displaced nothing. Taking it
  // frees one of the 4096 places for the next send.
  EXPECT_EQ(rx.try_receive(), "0");
  EXPECT_EQ(tx.try_send("again"), TrySendResult::sent);
}

TEST(Queue, ClosedEndsAreReportedToTheOtherSide) {
  {
    auto [tx, rx] = bounded_queue<int>(2);
    ASSERT_EQ(tx.try_send(1), TrySendResult::sent);
    rx.close();
    EXPECT_EQ(tx.try_send(2), TrySendResult::closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(rx.try_receive(), 1);  // what was queued before close() is still delivered
    EXPECT_THROW(rx.try_receive(), ChannelClosed);
  }
  {
    auto [tx, rx] = unbounded_queue<int>();
    auto copy = tx;
    ASSERT_EQ(tx.try_send(7), TrySendResult::sent);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive(), 7);
    EXPECT_EQ(rx.try_receive(), std::nullopt);  // one sender copy is still alive
    { auto gone = std::move(copy); }
    // Empty with a live sender gives nullopt; empty with no sender left throws.
    EXPECT_THROW(rx.try_receive(), ChannelClosed);
  }
  {
    auto [tx, rx] = unbounded_queue<int>();
    { auto gone = std::move(rx); }
    // Destroying the receiver closes the queue for senders just as close() does.
    EXPECT_EQ(tx.try_send(1), TrySendResult::closed);
  }
}

TEST_F(RuntimeTest, LastSenderGoingAwayWakesTheWaitingReceiver) {
  auto [tx, rx] = unbounded_queue<int>();
  // Held by pointer so the other thread can end the sender's life at a chosen moment. The
  // moved-from handle stays in scope and must not count as a live sender.
  auto sender = std::make_unique<QueueSender<int>>(std::move(tx));
  std::thread dropper([&] {
    EXPECT_TRUE(testing::spin_until([&] { return rx.parked_waiters() > 0; }));
    sender.reset();
  });
  EXPECT_THROW(rt_.block_on([&]() -> boost::asio::awaitable<int> { co_return co_await rx.receive(); }),
               ChannelClosed);
  dropper.join();
}

TEST_F(RuntimeTest, SendWaitsForRoomInABoundedQueue) {
  auto [tx, rx] = bounded_queue<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySendResult::sent);
  auto task = rt_.spawn([&, tx = tx]() mutable -> boost::asio::awaitable<void> {
    co_await tx.send(2);
  });
  ASSERT_TRUE(testing::spin_until([&] { return rx.parked_waiters() > 0; }));  // the send waits
  EXPECT_FALSE(task.finished());
  EXPECT_EQ(rx.try_receive(), 1);
  // Joining first ensures that the resumed send has stored its 2; reading straight away could find
  // the queue empty.
  rt_.block_on([&]() -> boost::asio::awaitable<void> { co_await task.join(); });
  EXPECT_EQ(rx.try_receive(), 2);
}

TEST_F(RuntimeTest, CloseEndsAParkedReceiveAtOnce) {
  auto [tx, rx] = unbounded_queue<int>();
  std::thread closer([&rx = rx] {
    EXPECT_TRUE(testing::spin_until([&] { return rx.parked_waiters() > 0; }));
    rx.close();
  });
  const auto start = std::chrono::steady_clock::now();
  // A sender is still alive: only close() can end the wait.
  EXPECT_THROW(rt_.block_on([&]() -> boost::asio::awaitable<std::optional<int>> {
    // If close() failed to wake the receive, the time-out would yield nullopt after 2 s and the
    // test would fail instead of hanging.
    co_return co_await with_timeout(rx.receive(), 2s);
  }),
               ChannelClosed);
  // The limit lies below the 2 s time-out, so a wake-up by the timer cannot pass for one by
  // close().
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  closer.join();
  EXPECT_EQ(tx.try_send(1), TrySendResult::closed);
}

TEST(Queue, ZeroCapacityIsRefused) { EXPECT_THROW(bounded_queue<int>(0), zc_core::Error); }

}  // namespace
}  // namespace zc_runtime
