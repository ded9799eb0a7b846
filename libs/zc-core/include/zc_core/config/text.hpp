#pragma once
// Unicode text rules shared by the settings checks and the engine's user-typed names: code point
// counts, White_Space trimming, clean lines. Pure functions. Ill-formed UTF-8 counts one code point
// per bad byte and is never white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace zc_core::config::text {

// The code point at `pos`, and moves `pos` past it; U+FFFD for an ill-formed byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

bool is_white_space(char32_t c);

std::size_t code_points(std::string_view s);

bool is_valid_utf8(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

// The first `max` code points of `s` (all of it when shorter).
std::string_view first_code_points(std::string_view s, std::size_t max);

// Empty or made of white space only.
bool is_blank(std::string_view s);

// Not empty, no white space at either end, no line feed or carriage return, at most `max` code
// points.
bool is_clean_line(std::string_view s, std::size_t max);

}  // namespace zc_core::config::text
