#pragma once
// The call context: which recording a model call is for and what kind of call it is, and the
// deadline by which the calls must end, attached to the computation that makes the call. It is
// carried by the executor of that computation, so it follows it across every wait and thread hop,
// while tasks started with zc_runtime::spawn from inside and work on the blocking pool do not see
// it. Reading and setting are safe from any task.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zc_insight::llm {

struct CallContext {
  std::string recording_id;
  // "live_summary" (live insight updates) or "final_report" (writing a final report).
  std::string kind;

  bool operator==(const CallContext&) const = default;
};

// The instant by which model calls must have ended.
using CallDeadline = std::chrono::steady_clock::time_point;

namespace detail {
// `executor` carrying `context` in place of any context it carried, and the deadline it carried.
boost::asio::any_io_executor with_context(const boost::asio::any_io_executor& executor,
                                          CallContext context);
// `executor` carrying the context it carried and the earlier of `deadline` and its own.
boost::asio::any_io_executor with_deadline(const boost::asio::any_io_executor& executor,
                                           CallDeadline deadline);
}  // namespace detail

// The calling task's call context: `co_await CALL_CTX.get()`, none outside with_summary_context.
struct CallContextSlot {
  boost::asio::awaitable<std::optional<CallContext>> get() const;
};
inline constexpr CallContextSlot CALL_CTX{};

// The calling task's deadline: `co_await CALL_DEADLINE.get()`, none outside with_deadline. The
// model clients end a request in flight at the deadline and start no retry, nor another
// provider, that would run past it; the failure is then the client's own (a time-out).
struct CallDeadlineSlot {
  boost::asio::awaitable<std::optional<CallDeadline>> get() const;
};
inline constexpr CallDeadlineSlot CALL_DEADLINE{};

// Runs `op` with the call context (recording_id, kind) for as long as it runs and returns what it
// returns (or throws what it throws). An inner with_summary_context replaces the context for its
// own computation; a deadline set around it stays. Cancelling the awaiting task cancels `op`,
// including a request in flight.
template <typename T>
boost::asio::awaitable<T> with_summary_context(std::string recording_id, std::string kind,
                                               boost::asio::awaitable<T> op) {
  // Awaited apart from the call: GCC 12 destroys temporaries of a full expression that holds a
  // co_await twice.
  const boost::asio::any_io_executor current = co_await boost::asio::this_coro::executor;
  CallContext context{std::move(recording_id), std::move(kind)};
  auto executor = detail::with_context(current, std::move(context));
  co_return co_await boost::asio::co_spawn(executor, std::move(op), boost::asio::use_awaitable);
}

// Runs `op` with the model calls it makes held to `deadline` (or to an earlier deadline set
// around it), keeping the call context it runs in; returns or throws what `op` does.
template <typename T>
boost::asio::awaitable<T> with_deadline(CallDeadline deadline, boost::asio::awaitable<T> op) {
  const boost::asio::any_io_executor current = co_await boost::asio::this_coro::executor;
  auto executor = detail::with_deadline(current, deadline);
  co_return co_await boost::asio::co_spawn(executor, std::move(op), boost::asio::use_awaitable);
}

}  // namespace zc_insight::llm
