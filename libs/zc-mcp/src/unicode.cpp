/*
 * Validates, trims, lower-cases and measures UTF-8 text, with ICU for decoding and character data.
 * The functions that walk the text do so through next, which moves forward by at least one byte on
 * each call, so their loops end even on ill-formed input. Only is_valid_utf8 reports such input;
 * trimming keeps it as if it were not blank, and counting includes it.
 */
#include "zc_mcp/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zc_mcp {

namespace {

// The code point at byte `i`, advancing `i`; a negative value for an ill-formed sequence (one
// byte is consumed then).
UChar32 next(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  std::int32_t pos = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), pos, static_cast<std::int32_t>(s.size()),
          c);
  i = static_cast<std::size_t>(pos);
  return c;
}

bool is_ascii(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are the common case; skip them without decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next(s, i) < 0) return false;
  }
  return true;
}

std::string_view trim_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    const UChar32 c = next(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::size_t end = begin;
  // Scans forward and notes the end of the last non-blank character, so inner blanks stay: "  a b
  // " gives begin 2, end 5 and the view "a b". Text that is all blank gives an empty view.
  for (std::size_t i = begin; i < s.size();) {
    const UChar32 c = next(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's language settings. Lower-casing
  // can change the byte length, so offsets into the result do not fit the input.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
  return n;
}

std::size_t byte_offset(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  // For "né" and 2 chars the result is 3, since é takes two bytes here; asking for more characters
  // than there are gives s.size().
  for (std::size_t k = 0; k < chars && i < s.size(); ++k) next(s, i);
  return i;
}

}  // namespace zc_mcp
