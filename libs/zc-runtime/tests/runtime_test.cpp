#include "zc_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/notify.hpp"
#include "zc_runtime/timer.hpp"

namespace zc_runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RuntimeTest;

TEST_F(RuntimeTest, BlockingCallsReturnTheirResultOrRethrowInTheAwaitingTask) {
  const auto caller = std::this_thread::get_id();
  auto result = rt_.block_on([&]() -> asio::awaitable<std::string> {
    const auto task_thread = std::this_thread::get_id();
    auto on_pool = [&] {
      EXPECT_NE(std::this_thread::get_id(), task_thread);
      return std::string("rows");
    };
    std::string rows = co_await blocking(on_pool);
    EXPECT_NE(std::this_thread::get_id(), caller);  // resumed on the runtime
    co_return rows;
  });
  EXPECT_EQ(result, "rows");

  try {
    rt_.block_on([&]() -> asio::awaitable<void> {
      auto failing = []() -> int { throw zc_core::Error("database is locked"); };
      co_await blocking(failing);
    });
    FAIL() << "expected the pool's exception";
  } catch (const zc_core::Error& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  // A void call and the process-wide pool used outside any runtime.
  std::atomic<int> ran{0};
  asio::io_context ioc;
  auto bump = [&] { ++ran; };
  asio::co_spawn(ioc, blocking(bump), asio::detached);
  ioc.run();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(RuntimeTest, JoinReportsTheTaskResult) {
  auto ok = rt_.spawn([]() -> asio::awaitable<void> { co_await sleep(1ms); });
  auto bad = rt_.spawn([]() -> asio::awaitable<void> {
    co_await sleep(1ms);
    throw zc_core::Error("task broke");
  });
  rt_.block_on([&]() -> asio::awaitable<void> { co_await ok.join(); });
  EXPECT_TRUE(ok.finished());
  EXPECT_THROW(rt_.block_on([&]() -> asio::awaitable<void> { co_await bad.join(); }), zc_core::Error);
}

// Every task on the runtime ends before stop() returns, however it was started: the runtime's own
// spawn, the free spawn on its executor, or a task started while the others unwind.
TEST(Runtime, StopCancelsEveryTaskAndReturnsWhenTheyHaveEnded) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  rt.start();
  Notify never;
  std::atomic<int> unwound{0};
  struct Flag {
    std::atomic<int>* n;
    ~Flag() { ++*n; }
  };
  auto wait_forever = [&]() -> asio::awaitable<void> {
    Flag f{&unwound};
    co_await never.notified();
  };
  for (int i = 0; i < 2; ++i) rt.spawn(wait_forever);
  for (int i = 0; i < 2; ++i) spawn(rt.executor(), wait_forever);
  // One task answers its cancellation by starting another wait; that one is cancelled too.
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    Flag f{&unwound};
    try {
      co_await never.notified();
    } catch (const boost::system::system_error&) {
      spawn(rt.executor(), wait_forever);
      throw;
    }
  });
  ASSERT_TRUE(testing::spin_until([&] { return never.parked_waiters() >= 5; }));
  const auto start = std::chrono::steady_clock::now();
  rt.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // well inside the grace period
  EXPECT_EQ(unwound.load(), 6);
  EXPECT_EQ(never.parked_waiters(), 0u);
  EXPECT_FALSE(rt.running());
  rt.stop();  // a second stop does nothing
  EXPECT_THROW(rt.start(), zc_core::Error);
}

TEST(Runtime, StopEndsABlockOnInProgress) {
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  rt.start();
  Notify never;
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::thread caller([&rt, &never, outcome] {
    try {
      rt.block_on([&]() -> asio::awaitable<void> { co_await never.notified(); });
      outcome->set_value("returned");
    } catch (const boost::system::system_error& e) {
      outcome->set_value(testing::is_aborted(e) ? "aborted" : e.what());
    } catch (const std::exception& e) {
      outcome->set_value(e.what());
    }
  });
  // Stopped however far the caller got: parked, or (after a missed wait) still on its way.
  EXPECT_TRUE(testing::spin_until([&] { return never.parked_waiters() > 0; }));
  rt.stop();
  auto ended = outcome->get_future();
  if (ended.wait_for(2s) != std::future_status::ready) {
    ADD_FAILURE() << "block_on still blocked after stop()";
    std::abort();
  }
  EXPECT_EQ(ended.get(), "aborted");
  caller.join();
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }), zc_core::Error);
}

TEST(Runtime, MisuseIsReported) {
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }), zc_core::Error);
  rt.start();
  EXPECT_THROW(rt.start(), zc_core::Error);
  // From a worker thread, block_on would deadlock and stop would join itself.
  auto inner = rt.block_on([&]() -> asio::awaitable<std::string> {
    try {
      rt.block_on([]() -> asio::awaitable<void> { co_return; });
    } catch (const zc_core::Error& e) {
      co_return e.what();
    }
    co_return "";
  });
  EXPECT_EQ(inner, "block_on called from a runtime worker thread");
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST_F(RuntimeTest, IntervalTicksOnAGridAndSkipsMissedTicks) {
  auto [first_gap, skipped, late_gap] = rt_.block_on(
      [&]() -> asio::awaitable<std::tuple<Clock::duration, std::uint64_t, Clock::duration>> {
        Interval tick(co_await asio::this_coro::executor, 20ms);
        const auto t0 = co_await tick.tick();  // at once
        const auto t1 = co_await tick.tick();
        co_await sleep(75ms);                   // misses the ticks at 40 and 60 ms
        const auto t2 = co_await tick.tick();   // the late tick at 40 ms fires at once
        const auto t3 = co_await tick.tick();   // then the grid resumes at 100 ms
        co_return std::tuple{t1 - t0, tick.skipped(), t3 - t2};
      });
  EXPECT_EQ(first_gap, 20ms);
  // Exact figures depend on how late the sleeping task wakes; the grid does not.
  EXPECT_GE(skipped, 2u);
  EXPECT_GE(late_gap, 40ms);
  EXPECT_EQ(late_gap % 20ms, Clock::duration::zero());
}

TEST_F(RuntimeTest, WithTimeoutReturnsTheResultOrGivesUp) {
  auto quick = rt_.block_on([]() -> asio::awaitable<std::optional<int>> {
    auto op = []() -> asio::awaitable<int> { co_return 7; };
    co_return co_await with_timeout(op(), 1s);
  });
  EXPECT_EQ(quick, 7);
  auto slow = rt_.block_on([]() -> asio::awaitable<std::optional<int>> {
    auto op = []() -> asio::awaitable<int> {
      co_await sleep(10s);
      co_return 7;
    };
    co_return co_await with_timeout(op(), 10ms);
  });
  EXPECT_EQ(slow, std::nullopt);
  // A failure of the operation is not mistaken for a time-out.
  EXPECT_THROW(rt_.block_on([]() -> asio::awaitable<bool> {
                 auto op = []() -> asio::awaitable<void> {
                   co_await sleep(1ms);
                   throw zc_core::Error("peer gone");
                 };
                 co_return co_await with_timeout(op(), 1s);
               }),
               zc_core::Error);
}

}  // namespace
}  // namespace zc_runtime
