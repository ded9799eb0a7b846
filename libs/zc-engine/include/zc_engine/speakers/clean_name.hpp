#pragma once
// Names of voices as the user gives them. Pure function; safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace zc_engine::speakers {

// Longest voice name, in Unicode scalar values.
inline constexpr std::size_t kMaxNameChars = 80;

// The name's words (split at Unicode white space) joined by single spaces. Errors
// (zc_core::Error): "Enter a name" when nothing is left, "Names are limited to 80 characters"
// beyond kMaxNameChars. Ill-formed UTF-8 is refused as "Enter a valid name".
std::string clean_name(std::string_view name);

}  // namespace zc_engine::speakers
