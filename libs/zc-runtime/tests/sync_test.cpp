/*
 * Exercises the one-shot channel, semaphore, async mutex, notify and watch types on the fixture's
 * runtime with four workers. Helper threads or spawned tasks take one side, and the test body
 * waits for coroutine results through block_on. Where order matters, spin_until first waits for a
 * parked waiter, so that the wake-up path is what gets tested. Threads and tasks capture locals by
 * reference, so the tests join them before those locals go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "zc_runtime/async_mutex.hpp"
#include "zc_runtime/notify.hpp"
#include "zc_runtime/oneshot.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/timer.hpp"
#include "zc_runtime/watch.hpp"

namespace zc_runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RuntimeTest;

TEST_F(RuntimeTest, ReplySlotDeliversTheReplyOrReportsADroppedSender) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread replier([tx = std::move(tx), &rx = rx]() mutable {
      // Replies to a receive that waits (or, should it never park, to one that will look).
      EXPECT_TRUE(testing::spin_until([&] { return rx.parked_waiters() > 0; }));
      EXPECT_TRUE(tx.send("done"));
    });
    EXPECT_EQ(rt_.block_on([&]() -> asio::awaitable<std::string> { co_return co_await rx.receive(); }),
              "done");
    replier.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::thread dropper([tx = std::move(tx), &rx = rx]() mutable {
      EXPECT_TRUE(testing::spin_until([&] { return rx.parked_waiters() > 0; }));
      // The sender dies at the end of this lambda without having sent, which must wake the parked
      // receive with ChannelClosed.
      auto gone = std::move(tx);
    });
    EXPECT_THROW(rt_.block_on([&]() -> asio::awaitable<int> { co_return co_await rx.receive(); }),
                 ChannelClosed);
    dropper.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // With the receiver gone the first send only reports false, but it still uses up the sender,
    // so the second one throws.
    EXPECT_FALSE(tx.send(1));
    EXPECT_THROW(tx.send(2), zc_core::Error);
  }
}

TEST_F(RuntimeTest, SemaphoreNeverAdmitsMoreThanItsPermits) {
  Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(rt_.spawn([&]() -> asio::awaitable<void> {
      for (int round = 0; round < 20; ++round) {
        auto permit = co_await sem.acquire();
        const int now = ++inside;
        int seen = most.load();
        // Raises the recorded peak without a lock: a failed exchange reloads `seen`, and the loop
        // ends once another task has stored a peak at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await sleep(100us);
        // Must come before the permit is released at the end of the round, or the next holder
        // could be counted together with this one.
        --inside;
      }
    }));
  }
  for (auto& t : tasks) rt_.block_on([&]() -> asio::awaitable<void> { co_await t.join(); });
  // Equality checks both sides: never more than 3 inside, and all 3 permits really in use at once.
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
  auto p = sem.try_acquire();
  ASSERT_TRUE(p);
  p->forget();
  EXPECT_EQ(sem.available(), 2u);
}

TEST_F(RuntimeTest, AsyncMutexSerialisesCriticalSectionsAcrossSuspensions) {
  AsyncMutex mu;
  int counter = 0;  // guarded by mu only
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(rt_.spawn([&]() -> asio::awaitable<void> {
      for (int round = 0; round < 50; ++round) {
        auto guard = co_await mu.lock();
        // The read and the write lie on either side of a suspension. If two tasks got in together,
        // both could read 10 and both write 11, and the total would fall short of 8 * 50 = 400.
        const int before = counter;
        co_await sleep(0ms);  // a suspension inside the critical section
        counter = before + 1;
      }
    }));
  }
  for (auto& t : tasks) rt_.block_on([&]() -> asio::awaitable<void> { co_await t.join(); });
  EXPECT_EQ(counter, 400);
  EXPECT_FALSE(mu.is_locked());
}

TEST_F(RuntimeTest, NotifyStoresOneWakeUpAndNotifyWaitersStoresNone) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still only one stored
  const bool first = rt_.block_on(with_timeout(n.notified(), 1s));
  const bool second = rt_.block_on(with_timeout(n.notified(), 20ms));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);

  n.notify_waiters();  // nobody waits: nothing is stored
  EXPECT_FALSE(rt_.block_on(with_timeout(n.notified(), 20ms)));

  std::vector<TaskHandle> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(rt_.spawn([&]() -> asio::awaitable<void> { co_await n.notified(); }));
  // All three must be parked first: notify_waiters stores nothing, so a task arriving later would
  // miss it and its join would not return.
  ASSERT_TRUE(testing::spin_until([&] { return n.parked_waiters() >= 3; }));
  n.notify_waiters();
  for (auto& t : waiters) rt_.block_on([&]() -> asio::awaitable<void> { co_await t.join(); });
}

TEST_F(RuntimeTest, WatchReceiversSeeTheLatestValueAndWaitForChanges) {
  WatchSender<std::string> tx("idle");
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get(), "idle");
  tx.send("recording");
  tx.send("paused");  // intermediate values may be skipped
  EXPECT_EQ(rt_.block_on([&]() -> asio::awaitable<std::string> { co_return co_await rx.changed(); }),
            "paused");
  EXPECT_FALSE(rx.has_changed());
  // Both sends count towards the version although changed() delivered only the latest value.
  EXPECT_EQ(rx.version(), 2u);

  auto task = rt_.spawn([&]() -> asio::awaitable<void> {
    std::string now = co_await rx.changed();
    EXPECT_EQ(now, "stopped");
  });
  ASSERT_TRUE(testing::spin_until([&] { return rx.parked_waiters() > 0; }));
  tx.modify([](std::string& v) { v = "stopped"; });
  rt_.block_on([&]() -> asio::awaitable<void> { co_await task.join(); });

  // Subscribes while the sender still exists; once it is gone, waiting for a change throws but the
  // last value stays readable.
  auto other = tx.subscribe();
  { auto gone = std::move(tx); }
  EXPECT_THROW(rt_.block_on([&]() -> asio::awaitable<std::string> { co_return co_await other.changed(); }),
               ChannelClosed);
  EXPECT_EQ(other.get(), "stopped");
}

}  // namespace
}  // namespace zc_runtime
