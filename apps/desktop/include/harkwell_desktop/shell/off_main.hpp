#pragma once
// Running a command's blocking work on the runtime's blocking pool from its task.
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/err.hpp"
#include "zc_core/error.hpp"
#include "zc_runtime/blocking.hpp"

namespace harkwell_desktop {

// Runs `fn` on the blocking pool and yields its value. Whatever `fn` throws comes back as a
// zc_core::Error carrying err() of it, the message the user interface shows.
template <typename Fn>
auto off_main(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  std::exception_ptr failure;
  try {
    co_return co_await zc_runtime::blocking(zc_runtime::current_blocking_pool(), std::move(fn));
  } catch (...) {
    failure = std::current_exception();
  }
  throw zc_core::Error(err(failure));
}

}  // namespace harkwell_desktop
