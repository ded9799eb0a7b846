#pragma once
// Unicode rules of the MCP server's texts (ICU): white-space trimming, full lower-casing and UTF-8
// checking. Stateless; safe to call from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace zc_mcp {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` without leading and trailing characters of the Unicode White_Space property. Ill-formed
// bytes count as characters that are not white space.
std::string_view trim_ws(std::string_view s);

// Full Unicode lower-casing (root locale; one character may become several). Ill-formed bytes are
// replaced by U+FFFD first.
std::string to_lower(std::string_view s);

// Number of Unicode scalar values in `s` (each ill-formed byte counts as one).
std::size_t char_count(std::string_view s);

// The byte offset of character `chars` of `s` (counted as char_count counts), or s.size() when `s`
// has fewer characters.
std::size_t byte_offset(std::string_view s, std::size_t chars);

}  // namespace zc_mcp
