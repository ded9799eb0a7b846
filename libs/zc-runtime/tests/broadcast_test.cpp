/*
 * Exercises the broadcast channel: lag reporting, where a new subscription starts, draining after
 * close, release of stored values and waking of parked receivers. The first four tests poll with
 * try_receive() and need no runtime; the last one parks tasks on the fixture's runtime.
 */
#include "zc_runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace zc_runtime {
namespace {

using testing::RuntimeTest;

TEST(Broadcast, LaggingReceiverLearnsTheExactMissedCountThenGetsTheNewest) {
  BroadcastSender<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    // The count includes the lagging receiver: falling behind does not unsubscribe it.
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(fast.try_receive(), i);
  }
  try {
    slow.try_receive();
    FAIL() << "expected Lagged";
  } catch (const Lagged& e) {
    // Ten values went through four slots, so 0 to 5 are lost and 6 to 9 remain. The error is
    // reported once, and the next read continues at 6.
    EXPECT_EQ(e.missed(), 6u);
  }
  std::vector<int> rest;
  while (auto v = slow.try_receive()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
  EXPECT_EQ(tx.send(10), 2u);
  EXPECT_EQ(slow.try_receive(), 10);
}

TEST(Broadcast, SendingWithoutReceiversIsNotAnErrorAndLaterSubscribersSeeOnlyNewMessages) {
  BroadcastSender<std::string> tx(8);
  EXPECT_EQ(tx.send("nobody"), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  tx.send("hello");
  EXPECT_EQ(rx.try_receive(), "hello");
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send("again nobody"), 0u);
}

TEST(Broadcast, ClosingLetsReceiversDrainThenReportsClosed) {
  auto tx = std::make_unique<BroadcastSender<int>>(8);
  auto rx = tx->subscribe();
  tx->send(1);
  // The copy counts as a sender, so resetting the original leaves the channel open.
  auto copy = *tx;
  tx.reset();
  tx = std::make_unique<BroadcastSender<int>>(std::move(copy));
  tx->send(2);
  tx.reset();  // last sender: closes
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_THROW(rx.try_receive(), ChannelClosed);
}

// Values are freed once every receiver has read them, and a dropped receiver releases its share.
TEST(Broadcast, ReadValuesAreReleased) {
  BroadcastSender<std::shared_ptr<int>> tx(4);
  auto a = tx.subscribe();
  auto b = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
  auto value = std::make_shared<int>(5);
  tx.send(value);
  // One reference is held here and one by the channel, which stores a single copy for both
  // receivers.
  EXPECT_EQ(value.use_count(), 2);
  auto got = a.try_receive();
  // Drops the reader's own copy, so that the count shows only what the channel still holds.
  got.reset();
  EXPECT_EQ(value.use_count(), 2);  // b has not read it yet
  b.reset();
  EXPECT_EQ(value.use_count(), 1);
}

TEST_F(RuntimeTest, ClosingWakesWaitingReceivers) {
  BroadcastSender<int> tx(4);
  std::vector<BroadcastReceiver<int>> receivers;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
  for (auto& rx : receivers) {
    tasks.push_back(rt_.spawn([&rx]() -> boost::asio::awaitable<void> { co_await rx.receive(); }));
  }
  // Closing before all three are parked would let a late task find the channel already closed, and
  // its wake-up would go untested.
  ASSERT_TRUE(testing::spin_until([&] { return tx.parked_waiters() >= 3; }));
  tx.close();
  for (auto& t : tasks) {
    // join() rethrows the exception that ended the task.
    EXPECT_THROW(rt_.block_on([&]() -> boost::asio::awaitable<void> { co_await t.join(); }),
                 ChannelClosed);
  }
}

}  // namespace
}  // namespace zc_runtime
