#pragma once
// error_text: the message of what a call throws, for tests that compare failure texts.
#include <exception>
#include <string>

namespace zc_test {

// The message of what `fn` throws, or "(no error)".
template <class Fn>
std::string error_text(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace zc_test
