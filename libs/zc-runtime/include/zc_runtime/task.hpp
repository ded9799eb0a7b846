#pragma once
// Spawning tasks (coroutines) and handles to cancel or await them. Each task runs on its own
// strand: it never runs on two threads at once, and its cancellation and wake-ups are ordered
// with its own steps, which is what makes cancelled waits lose nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zc_runtime {

namespace detail {
struct TaskState;
}

// Handle to a spawned task; copies refer to the same task. Destroying handles does not stop the
// task. Safe to use from any thread.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: its current (or next) wait ends with operation_aborted. No effect
  // once it has finished.
  void cancel() const;
  bool finished() const;
  // Waits until the task has finished; rethrows the exception it ended with (a cancelled task
  // usually ends with boost::system::system_error(operation_aborted)). A failure nobody joined
  // is logged to the "zc_runtime" logger when the last handle goes.
  boost::asio::awaitable<void> join() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor&, boost::asio::awaitable<void>,
                               std::function<void()>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of `executor`. `on_finish` (may be empty) runs on that strand
// once the task has ended. Every task is recorded with the executor's execution context until it
// has ended: a Runtime's stop() cancels them all and waits for them; a task started while that
// runtime stops is cancelled at once, and one started after it stopped never runs (its handle
// reports it finished with operation_aborted). A handle may outlive the context once its task
// has ended.
TaskHandle spawn_task(const boost::asio::any_io_executor& executor,
                      boost::asio::awaitable<void> task, std::function<void()> on_finish);

// Starts `task` on a new strand of `executor`.
inline TaskHandle spawn(const boost::asio::any_io_executor& executor,
                        boost::asio::awaitable<void> task) {
  return spawn_task(executor, std::move(task), {});
}

// Starts the coroutine `fn()`. Prefer this form for lambdas with captures: `fn` is kept alive
// until the coroutine ends (a lambda coroutine called in place would dangle).
template <typename Fn>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, Fn&>
TaskHandle spawn(const boost::asio::any_io_executor& executor, Fn fn) {
  return spawn(executor, [](Fn f) -> boost::asio::awaitable<void> { co_await f(); }(std::move(fn)));
}

}  // namespace zc_runtime
