/*
 * Walks UTF-8 text one sequence at a time. utf8_sequence_length alone decides what is well-formed;
 * validation, repair and next_code_point rest on it, and next_code_point in turn drives the
 * counts, the prefix cut and the trimming. Ill-formed bytes do not stop a walk: a step moves on by
 * at least one byte, so the loops end. Lower-casing of non-ASCII text goes through ICU with a case
 * map kept per thread, the one piece of state here.
 */
#include "unicode_text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

#include "zc_core/error.hpp"
#include "zc_core/utf8.hpp"

namespace zc_insight::detail {

namespace {

bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

using zc_core::utf8::decode;

bool is_space_code_point(char32_t c) {
  return c < 0x80 ? is_ascii_space(static_cast<char>(c))
                  : u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

UCaseMap& root_case_map() {
  // The map opens on a thread's first call and closes when the thread ends, so threads share
  // nothing and need no lock. If opening throws, the variable stays uninitialised and the next
  // call tries again.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !m) throw zc_core::Error(u_errorName(status));
    return m;
  }();
  return *map;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  bad = 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b(0) < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b(0) >= 0xC2 && b(0) <= 0xDF) {
    len = 2;
  } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
    len = 3;
    // The narrower second byte keeps out overlong forms after E0 and F0, surrogates after ED and
    // values above U+10FFFF after F4.
    lo = b(0) == 0xE0 ? 0xA0 : 0x80;
    hi = b(0) == 0xED ? 0x9F : 0xBF;
  } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
    len = 4;
    lo = b(0) == 0xF0 ? 0x90 : 0x80;
    hi = b(0) == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    // `bad` grows only after a byte is accepted. For E2 82 41 it reaches 2 before 41 fails, so a
    // caller skips two bytes and reads 41 afresh.
    if (i >= s.size() || b(i) < min || b(i) > max) return 0;
    bad = i + 1;
  }
  return len;
}

std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 1;
    const std::size_t len = utf8_sequence_length(s.substr(i), bad);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

std::string valid_utf8(std::string_view s) {
  auto first_bad = invalid_utf8_at(s);
  if (!first_bad) return std::string(s);
  std::string out(s.substr(0, *first_bad));
  std::string_view rest = s.substr(*first_bad);
  while (!rest.empty()) {
    std::size_t bad = 1;
    if (const std::size_t len = utf8_sequence_length(rest, bad); len != 0) {
      out.append(rest.substr(0, len));
      rest.remove_prefix(len);
    } else {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(bad);
    }
  }
  return out;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  // Backs up over continuation bytes: in 61 E2 82 AC a cut at 3 moves to 1, the start of the
  // three-byte character.
  std::size_t i = at;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i == 0 && at > 0 && (static_cast<unsigned char>(s[0]) & 0xC0) == 0x80 ? at : i;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < s.size() && chars < n; ++chars) next_code_point(s, i);
  return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) next_code_point(s, i);
  return chars;
}

std::size_t word_count(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    // A word is counted where white space or the start gives way to something else. Ill-formed
    // bytes decode to U+FFFD, which is not white space, so they count as word characters.
    const bool space = is_space_code_point(next_code_point(s, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_space_code_point(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const char32_t c = next_code_point(s, next);
    // The character found by stepping back must end exactly at `end`. In 61 20 80 the step back
    // lands on the space, which ends one byte early, so the stray 80 and the space before it stay.
    if (next != end || !is_space_code_point(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) {
  return trim_space(s).empty();
}

std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out(s.size() + s.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n =
        ucasemap_utf8ToLower(&root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                             s.data(), static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the second attempt has room.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) throw zc_core::Error(u_errorName(status));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw zc_core::Error("lower-casing did not converge");
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto first = static_cast<unsigned char>(s[i]);
  if (first < 0x80) {
    ++i;
    return first;
  }
  std::size_t bad = 1;
  const std::string_view rest = s.substr(i);
  if (const std::size_t len = utf8_sequence_length(rest, bad); len != 0) {
    i += len;
    return decode(rest, len);
  }
  i += bad;
  return U'\uFFFD';
}

bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto cp = static_cast<UChar32>(c);
  // The number categories go beyond decimal digits, so U+00BD, one half, passes too.
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

}  // namespace zc_insight::detail
