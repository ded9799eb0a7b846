/*
 * Builds sleeps, periodic ticks and a timeout on Asio's steady timer. An Interval keeps its next
 * due time on a fixed grid, and both tick() and try_tick() move it forward through advance(), so
 * time spent between ticks does not shift the schedule. with_timeout() races an operation against
 * a sleep and turns the outcome into true, false or an exception.
 */
#include "zc_runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include "zc_core/error.hpp"

namespace zc_runtime {

boost::asio::awaitable<void> sleep(Clock::duration duration) {
  co_await sleep_until(Clock::now() + duration);
}

boost::asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// next_ starts at the present, so the first tick is due at once.
Interval::Interval(const boost::asio::any_io_executor& executor, Clock::duration period,
                   MissedTicks missed)
    : timer_(executor), period_(period), next_(Clock::now()), missed_(missed) {
  // advance() divides by the period, so zero must be ruled out here.
  if (period <= Clock::duration::zero()) throw zc_core::Error("interval period must be positive");
}

boost::asio::awaitable<Clock::time_point> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  // Reached only when the wait succeeded; a cancelled tick throws above and leaves next_
  // unchanged.
  co_return advance();
}

std::optional<Clock::time_point> Interval::try_tick() {
  if (Clock::now() < next_) return std::nullopt;
  return advance();
}

Clock::time_point Interval::advance() {
  const Clock::time_point scheduled = next_;
  next_ += period_;
  const auto now = Clock::now();
  // With period 10, a tick due at 0 and taken at 35, next_ is first 10, behind is 25 / 10 + 1 = 3,
  // and next_ ends at 40 with the ticks at 10, 20 and 30 counted as skipped. Without skip, next_
  // stays in the past and the following ticks complete at once until they catch up.
  if (missed_ == MissedTicks::skip && next_ <= now) {
    // Late by at least one whole period: move to the first grid point still ahead.
    const auto behind = (now - next_) / period_ + 1;
    skipped_ += static_cast<std::uint64_t>(behind);
    next_ += behind * period_;
  }
  return scheduled;
}

void Interval::reset() { next_ = Clock::now() + period_; }

namespace detail {
// A cancelled operation ends with operation_aborted, so that code does not count as a failure.
bool is_failure(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() != boost::asio::error::operation_aborted;
  } catch (...) {
    return true;
  }
}
}  // namespace detail

boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          Clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // The first to finish cancels the other, but the group completes only after both have ended, so
  // an operation slow to react to cancellation delays the return past the limit.
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred),
          asio::co_spawn(ex, sleep(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // Finished without error, even if after the limit: it did its work.
  if (!op_error) co_return true;
  if (detail::is_failure(op_error)) std::rethrow_exception(op_error);
  (void)order;
  co_return false;
}

}  // namespace zc_runtime
