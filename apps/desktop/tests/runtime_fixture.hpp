#pragma once
// A small started runtime for the tests that send over HTTP; stopped when the test ends.
#include "zc_runtime/runtime.hpp"

namespace harkwell_desktop::testing {

struct TestRuntime {
  zc_runtime::Runtime rt{zc_runtime::RuntimeOptions{2, 1}};
  TestRuntime() { rt.start(); }
  ~TestRuntime() { rt.stop(); }
};

}  // namespace harkwell_desktop::testing
