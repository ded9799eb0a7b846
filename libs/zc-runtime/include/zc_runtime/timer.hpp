#pragma once
// Sleeping, periodic ticks and time limits for tasks. All waits here are cancellable the Asio
// way (boost::system::system_error with operation_aborted).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace zc_runtime {

using Clock = std::chrono::steady_clock;

// Suspends the calling task for `duration` (returns at once for zero or negative durations).
boost::asio::awaitable<void> sleep(Clock::duration duration);
// Suspends the calling task until `deadline`.
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

// What an Interval does with grid points that passed while nobody waited for a tick.
enum class MissedTicks {
  skip,   // move on to the first grid point still ahead (counted in skipped())
  burst,  // deliver every one of them, one after another without waiting
};

// A periodic ticker on one executor. The first tick() completes at once; later ticks complete on
// a fixed grid (start + k * period). A tick that is late by more than a period skips the missed
// grid points, or with MissedTicks::burst delivers them all at once. One task's at a time, not
// thread-safe.
class Interval {
 public:
  // `period` must be positive, else zc_core::Error.
  Interval(const boost::asio::any_io_executor& executor, Clock::duration period,
           MissedTicks missed = MissedTicks::skip);
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

  // Waits for the next grid point and returns it (the scheduled time, not the wake-up time).
  // Cancellable: a cancelled wait consumes no grid point.
  boost::asio::awaitable<Clock::time_point> tick();
  // The next grid point when it is already due (consumed as tick() would), else none. Never waits.
  std::optional<Clock::time_point> try_tick();
  // Grid points skipped so far because ticks were late.
  std::uint64_t skipped() const { return skipped_; }
  // Restarts the grid: the next tick comes one period from now.
  void reset();
  Clock::duration period() const { return period_; }

 private:
  Clock::time_point advance();

  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
  MissedTicks missed_;
  std::uint64_t skipped_ = 0;
};

namespace detail {
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
// An exception that is not our own cancellation of the operation.
bool is_failure(const std::exception_ptr& e);
}  // namespace detail

// Runs `op` with a time limit: its result, or nullopt when `limit` passed first and `op` then
// ended by cancellation (it has finished before this returns). A result that `op` produced while
// being cancelled is still returned, and exceptions of `op` propagate. (Asio's `||` operator
// would swallow an exception of `op` and report a time-out instead.)
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      Clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_optional(std::move(op)), asio::deferred),
          asio::co_spawn(ex, sleep(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  if (result) co_return std::move(result);
  if (detail::is_failure(op_error)) std::rethrow_exception(op_error);
  co_return std::nullopt;
}

// As above for an operation without a result: true when it finished.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op, Clock::duration limit);

}  // namespace zc_runtime
