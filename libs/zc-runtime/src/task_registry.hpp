#pragma once
// The live tasks of one execution context, for the runtime's shutdown: every task started with
// spawn_task() is recorded until it has ended. Internal to zc_runtime; thread-safe.
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstddef>

namespace zc_runtime::detail {

// Cancels every live task of `context`; from now on a task started there is cancelled at once.
void close_tasks(boost::asio::execution_context& context);
// After the last task ended: a task started on `context` from now on is not started at all; its
// handle reports it as cancelled.
void end_tasks(boost::asio::execution_context& context);
// Cancels every live task of `context` again (for tasks that started a new wait regardless).
void cancel_tasks(boost::asio::execution_context& context);
// Waits up to `limit` until no task of `context` is live; true when none is.
bool wait_for_tasks(boost::asio::execution_context& context, std::chrono::milliseconds limit);
// Tasks of `context` that have not ended yet.
std::size_t live_tasks(boost::asio::execution_context& context);

}  // namespace zc_runtime::detail
