#pragma once
// The one exception type of the libraries: a readable message, shown to the user or logged as is.
#include <stdexcept>
#include <string>

namespace zc_core {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace zc_core
