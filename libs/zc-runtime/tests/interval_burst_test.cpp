// An interval in burst mode delivers every grid point it missed, back to back, and a try_tick
// takes a due grid point without waiting; a cancelled tick consumes nothing.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <vector>

#include "test_support.hpp"
#include "zc_runtime/timer.hpp"

namespace zc_runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RuntimeTest;

TEST_F(RuntimeTest, BurstIntervalDeliversEveryMissedTickWithoutWaiting) {
  auto [grid, burst_wait, skipped] = rt_.block_on(
      [&]() -> asio::awaitable<std::tuple<std::vector<Clock::time_point>, Clock::duration,
                                          std::uint64_t>> {
        Interval tick(co_await asio::this_coro::executor, 20ms, MissedTicks::burst);
        std::vector<Clock::time_point> points;
        points.push_back(co_await tick.tick());
        co_await sleep(75ms);  // the points at 20, 40 and 60 ms are late
        const auto before = Clock::now();
        for (int i = 0; i < 3; ++i) points.push_back(co_await tick.tick());
        const auto waited = Clock::now() - before;
        points.push_back(co_await tick.tick());  // 80 ms: back on the grid
        co_return std::tuple{points, waited, tick.skipped()};
      });
  ASSERT_EQ(grid.size(), 5u);
  for (std::size_t i = 1; i < grid.size(); ++i) EXPECT_EQ(grid[i] - grid[i - 1], 20ms);
  EXPECT_LT(burst_wait, 15ms);
  EXPECT_EQ(skipped, 0u);
}

TEST_F(RuntimeTest, TryTickTakesOnlyADueTickAndACancelledTickTakesNone) {
  using namespace asio::experimental::awaitable_operators;
  auto [first, early, after_cancel, due] = rt_.block_on(
      [&]() -> asio::awaitable<std::tuple<bool, bool, bool, bool>> {
        Interval tick(co_await asio::this_coro::executor, 30ms, MissedTicks::burst);
        const bool first = tick.try_tick().has_value();  // due at once
        const bool early = tick.try_tick().has_value();  // 30 ms ahead
        // The sleep wins; the cancelled tick leaves its grid point in place.
        co_await (tick.tick() || sleep(5ms));
        const bool after_cancel = tick.try_tick().has_value();
        co_await sleep(30ms);
        const bool due = tick.try_tick().has_value();
        co_return std::tuple{first, early, after_cancel, due};
      });
  EXPECT_TRUE(first);
  EXPECT_FALSE(early);
  EXPECT_FALSE(after_cancel);
  EXPECT_TRUE(due);
}

}  // namespace
}  // namespace zc_runtime
