#pragma once
// The plain message string that a failed command hands to the user interface. Pure functions,
// safe from any thread; they never throw.
#include <exception>
#include <string>

namespace harkwell_desktop {

// The message of a failure, by kind:
// - zc_core::Error (and a chain nested with std::throw_with_nested): the outermost message only;
// - std::system_error and std::filesystem::filesystem_error of the operating system: the system's
//   description of the code followed by " (os error N)";
// - a JSON syntax error (zc_core::json::ReadError, nlohmann's parse error): the reason followed by
//   " at line L column C"; other JSON errors their message;
// - any other std::exception: its message; anything else: "unknown error".
std::string err(const std::exception& e);
std::string err(std::exception_ptr e);

}  // namespace harkwell_desktop
