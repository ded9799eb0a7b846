#pragma once
// The asynchronous runtime: one io_context run by a few threads for IO, timers and tasks, and one
// thread pool for blocking work (database, files, model inference). The public operations are
// safe to call from any thread, except that stop() and block_on() must not be called from the
// runtime's own threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "zc_core/error.hpp"
#include "zc_runtime/task.hpp"

namespace zc_runtime {

struct RuntimeOptions {
  // Threads running the io_context; 0 means the number of hardware threads, at least 2.
  std::size_t worker_threads = 0;
  // Threads of the blocking pool; 0 means the number of hardware threads, at least 4.
  std::size_t blocking_threads = 0;
  // How long stop() waits for cancelled tasks before it logs that some are still running (then it
  // cancels them again and keeps waiting).
  std::chrono::milliseconds shutdown_grace{2000};
  // Worker threads are named "<thread_name>-<n>".
  std::string thread_name = "zc-rt";
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the runtime if it still runs.
  ~Runtime();

  // Starts the worker threads. Throws zc_core::Error when already started or stopped.
  void start();
  // Cancels every task on the runtime (started with spawn(), with zc_runtime::spawn on its
  // executor, or by block_on), waits until all of them have ended (tasks started meanwhile are
  // cancelled at once), stops the io_context, joins the workers and then waits for the blocking
  // pool's submitted work. Calling it again does nothing. Throws zc_core::Error when called from
  // a worker thread.
  void stop();
  bool running() const;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }
  boost::asio::thread_pool& blocking_pool() { return pool_; }

  // Starts a task on its own strand; stop() cancels it. See zc_runtime::spawn.
  TaskHandle spawn(boost::asio::awaitable<void> task);
  template <typename Fn>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, Fn&>
  TaskHandle spawn(Fn fn) {
    return spawn([](Fn f) -> boost::asio::awaitable<void> { co_await f(); }(std::move(fn)));
  }

  // Runs `task` on the runtime and blocks the calling thread until it ends; returns its result
  // or rethrows its exception. For main() and tests. When the runtime stops meanwhile the task is
  // cancelled, so this returns with its error (usually boost::system::system_error with
  // operation_aborted). Throws zc_core::Error when the runtime is not running or when called
  // from a worker thread.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    run_to_end(keep_outcome(std::move(task), outcome));
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }
  template <typename Fn>
    requires std::is_invocable_v<Fn&>
  auto block_on(Fn fn) {
    using Awaitable = std::invoke_result_t<Fn&>;
    return block_on([](Fn f) -> Awaitable { co_return co_await f(); }(std::move(fn)));
  }

  // The runtime whose worker thread calls this, or nullptr.
  static Runtime* current();

 private:
  template <typename T>
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
  };
  template <typename T>
  static boost::asio::awaitable<void> keep_outcome(boost::asio::awaitable<T> task,
                                                   std::shared_ptr<Outcome<T>> out) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        out->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      out->error = std::current_exception();
    }
  }
  // Spawns `task` as a recorded task and blocks until it has ended.
  void run_to_end(boost::asio::awaitable<void> task);
  // Waits until every task on the context has ended, warning once after `shutdown_grace`.
  void await_tasks();

  RuntimeOptions options_;
  boost::asio::io_context context_;
  boost::asio::thread_pool pool_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  enum class Phase { idle, running, stopped } phase_ = Phase::idle;
  mutable std::mutex mu_;
};

}  // namespace zc_runtime
