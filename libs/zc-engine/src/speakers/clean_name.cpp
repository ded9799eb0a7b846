// Voice names as the user types them: words split at Unicode white space, joined by one space.
#include "zc_engine/speakers/clean_name.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "unicode.hpp"
#include "zc_core/error.hpp"

namespace zc_engine::speakers {

// Both functions walk UTF-8 text with ICU's U8_NEXT, one code point at a time. clean_name runs
// valid_utf8 first, which is what lets its own loop use each decoded value without an error check
// and cast the size to 32 bits.
bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // ICU indexes with 32-bit integers, so text whose size does not survive the cast is rejected.
  if (static_cast<std::size_t>(length) != text.size()) return false;
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string clean_name(std::string_view name) {
  if (!valid_utf8(name)) throw zc_core::Error("Enter a valid name");
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::string out;
  std::size_t scalars = 0;
  bool gap = false;
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      gap = true;
      continue;
    }
    // A space is written only once a further word follows, so white space at either end vanishes:
    // "  Ann   Lee " becomes "Ann Lee", 7 code points.
    if (gap && !out.empty()) {
      out.push_back(' ');
      ++scalars;
    }
    gap = false;
    out.append(name.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    ++scalars;
  }
  if (out.empty()) throw zc_core::Error("Enter a name");
  if (scalars > kMaxNameChars)
    throw zc_core::Error(fmt::format("Names are limited to {} characters", kMaxNameChars));
  return out;
}

}  // namespace zc_engine::speakers
