#pragma once
// UTF-8 and Unicode operations of the insight engine: validation and repair, cuts on character
// boundaries, white space, and case and letter tests from ICU's root locale. Pure functions, safe
// from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zc_insight::detail {

// Length of the well-formed UTF-8 sequence that starts `s` (not empty), or 0 when it starts with
// an ill-formed one; `bad` is then the length of the maximal ill-formed prefix.
std::size_t utf8_sequence_length(std::string_view s, std::size_t& bad);

// The offset of the first byte that is not part of well-formed UTF-8, or none.
std::optional<std::size_t> invalid_utf8_at(std::string_view s);

// `s` with every maximal ill-formed sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

// The largest offset at most `at` (and at most s.size()) that does not fall inside a multi-byte
// character. Never 0 for a non-zero `at` unless the text starts with a continuation byte run
// longer than `at`, in which case `at` is returned, so that a cut always makes progress.
std::size_t floor_char_boundary(std::string_view s, std::size_t at);

// The first `n` characters (scalar values; an ill-formed byte counts as one) of `s`.
std::string_view first_chars(std::string_view s, std::size_t n);

// The number of characters (scalar values; an ill-formed byte run counts as one) of `s`.
std::size_t char_count(std::string_view s);

// The number of runs of characters between Unicode white space in `s`.
std::size_t word_count(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view s);

// True when `s` holds nothing but Unicode white space (also when empty).
bool is_blank(std::string_view s);

// Full Unicode lower-casing in the root locale. Ill-formed bytes are kept as they are.
std::string lower(std::string_view s);

// The code point at `s[i]`, advancing `i` past it; an ill-formed sequence gives U+FFFD and
// advances past its maximal prefix.
char32_t next_code_point(std::string_view s, std::size_t& i);

// A letter or a number: Unicode's Alphabetic property or a general category N*.
bool is_alnum(char32_t c);

}  // namespace zc_insight::detail
