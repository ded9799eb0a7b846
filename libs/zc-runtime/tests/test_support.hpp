#pragma once
// Shared bits of the runtime tests: a started runtime and a helper to drive a task by hand on a
// single-threaded io_context.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>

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

// Runs ready handlers of `ioc` until `done()` or nothing is left to run.
inline void drain(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

}  // namespace zc_runtime::testing
