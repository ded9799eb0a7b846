#pragma once
// Unicode-aware helpers on UTF-8 text: trimming white space, counting and cutting characters.
#include <cstddef>
#include <string_view>

namespace zc_store::text {

// `s` without leading and trailing Unicode white space (White_Space property).
std::string_view trim(std::string_view s);
// Number of Unicode scalar values (UTF-8 lead bytes).
std::size_t char_count(std::string_view s);
// The first `n` characters of `s`; never cuts a multi-byte character.
std::string_view prefix_chars(std::string_view s, std::size_t n);

}  // namespace zc_store::text
