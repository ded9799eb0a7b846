/*
 * Walks UTF-8 text one character at a time to trim, count and cut it. All three public functions
 * step through the text with decode, which advances by at least one byte even on malformed input,
 * so their loops end on arbitrary bytes. The views returned by trim and prefix_chars point into
 * the caller's buffer, which must outlive them.
 */
#include "unicode_text.hpp"

#include <cstdint>

namespace zc_store::text {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the character starting at `i`; returns its length in bytes (1 for a stray byte).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte or 0xF8 and above matches no pattern and counts as one.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text becomes a single stray byte, which keeps s[i + k]
  // below in range.
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = c < 0x80 ? c : 0xFFFD;
    return 1;
  }
  // Keeps the payload bits of the lead byte. For 0xC3 0xA9 the mask is 0xFF >> 3 = 0x1F, leaving
  // 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(cc)) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    const std::size_t len = decode(s, begin, cp);
    if (!is_space(cp)) break;
    begin += len;
  }
  // Stays equal to `begin` when the text is all white space, which gives an empty view.
  std::size_t end = begin;
  // Walk forward so that multi-byte characters are decoded from their lead byte; remember where
  // the last non-space character ended.
  for (std::size_t i = begin; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = decode(s, i, cp);
    i += len;
    if (!is_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += decode(s, i, cp);
    ++n;
  }
  return n;
}

std::string_view prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp = 0;
    i += decode(s, i, cp);
  }
  return s.substr(0, i);
}

}  // namespace zc_store::text
