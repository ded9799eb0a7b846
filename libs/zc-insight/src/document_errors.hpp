#pragma once
// How reference-document work fails: a zc_core::Error with a one-sentence message, or with the
// operating system's text for an error number.
#include <string>
#include <system_error>

#include "zc_core/error.hpp"

namespace zc_insight::context_documents::detail {

[[noreturn]] inline void fail(const std::string& message) {
  throw zc_core::Error(message);
}

// The operating system's text of `error` (an errno value).
inline std::string os_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

[[noreturn]] inline void fail_os(int error) {
  fail(os_text(error));
}

}  // namespace zc_insight::context_documents::detail
