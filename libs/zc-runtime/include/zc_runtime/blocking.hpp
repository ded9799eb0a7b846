#pragma once
// Running blocking calls (SQLite, file IO, inference) on the blocking pool from a task, without
// holding up a runtime thread.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zc_runtime {

// The blocking pool of the runtime whose worker thread calls this; outside any runtime, a
// process-wide pool (hardware threads, at least 4) created on first use.
boost::asio::thread_pool& current_blocking_pool();

// Runs `fn()` on `pool` and resumes the calling task on its own executor with the result, or
// rethrows what `fn` threw. The call cannot be interrupted: `fn` may hold references into the
// awaiting coroutine, so the coroutine always waits for it; a cancellation of the task takes
// effect at its next wait. `fn` must return a value or void, not a reference.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> blocking(boost::asio::thread_pool& pool,
                                                           Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  static_assert(!std::is_reference_v<R>, "blocking() returns values, not references");
  namespace asio = boost::asio;
  auto launch = [&pool, &fn](auto handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(pool, [handler = std::move(handler), work = std::move(work),
                      fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(work, [handler = std::move(handler), error]() mutable {
          std::move(handler)(error);
        });
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(work, [handler = std::move(handler), error,
                          result = std::move(result)]() mutable {
          std::move(handler)(error, std::move(result));
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        launch, asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<R>)>(
            launch, asio::use_awaitable);
    co_return std::move(*result);
  }
}

// As above on current_blocking_pool().
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> blocking(Fn fn) {
  co_return co_await blocking(current_blocking_pool(), std::move(fn));
}

}  // namespace zc_runtime
