#pragma once
// Small UTF-8 building blocks shared by the readers and writers of outside text. Pure functions.
#include <cstddef>
#include <string>
#include <string_view>

namespace zc_core::utf8 {

// Appends the UTF-8 form of code point `c` (at most U+10FFFF; surrogates are the caller's concern).
void append(std::string& out, char32_t c);

// The code point of the well-formed sequence of `len` bytes (1 to 4) at the start of `s`. The
// caller has checked the sequence; nothing here validates it.
char32_t decode(std::string_view s, std::size_t len);

}  // namespace zc_core::utf8
