#pragma once
// Shared bits of the runtime tests: a started runtime and a helper to drive a task by hand on a
// single-threaded io_context.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "zc_runtime/runtime.hpp"

namespace zc_runtime::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : rt_(RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}) { rt_.start(); }
  Runtime rt_;
};

inline bool is_aborted(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// Spins until `done()` holds, as a test waits for a task to park; false after `cap`, so that a
// primitive that never parks fails the test instead of hanging it.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds cap = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs ready handlers of `ioc` until `done()` or nothing is left to run.
inline void drain(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

}  // namespace zc_runtime::testing
