/*
 * Decodes UTF-8 one code point at a time and builds trimming, counting and validation on that
 * decoder. Each loop hands next_code_point a position that it moves forward, so malformed input
 * still ends the loop. The string_view results are slices of the caller's text and live only as
 * long as it does.
 */
#include "config_text.hpp"

namespace zc_core::config::text {

// `pos` must be below s.size(). Malformed input yields U+FFFD and moves on by exactly one byte, so
// decoding resumes at the next byte and cannot stall.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms, such as C0 80 for zero; surrogates and values past 0x10FFFF are
  // refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    // A real U+FFFD in the text decodes to the same value as an error, so its three bytes are
    // checked to tell them apart.
    if (next_code_point(s, pos) == 0xFFFD && !s.substr(start).starts_with("\xEF\xBF\xBD"))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  // Scan forward remembering where the last non-space code point ends: UTF-8 is not walked back.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    if (!is_white_space(next_code_point(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string_view first_code_points(std::string_view s, std::size_t max) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max && pos < s.size(); ++n) next_code_point(s, pos);
  return s.substr(0, pos);
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

bool is_clean_line(std::string_view s, std::size_t max) {
  if (s.empty() || s.find_first_of("\n\r") != std::string_view::npos) return false;
  if (trim(s).size() != s.size()) return false;
  return code_points(s) <= max;
}

}  // namespace zc_core::config::text
