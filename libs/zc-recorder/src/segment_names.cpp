/*
 * Recognises the names of segment files and reads the number in them. Both public functions rest
 * on index_digits, which strips the suffix and checks the rest; is_segment_name first rejects
 * broken UTF-8, segment_index goes on to convert the digits. A name can therefore pass
 * is_segment_name and still have no index, when its number does not fit int64.
 */
#include "segment_names.hpp"

#include <algorithm>
#include <charconv>

namespace zc_recorder {
namespace {

// Decodes each sequence: the lead byte gives the length and the top bits, each further byte adds
// six. E2 82 AC goes 0x2, 0x82, 0x20AC.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the loop, which would otherwise read past the end on a sequence cut short.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A code point must use its shortest form: C0 AF decodes to 0x2F, which fits one byte, and is
    // refused.
    const bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The digits before `suffix`, when there are at least six and nothing else.
std::optional<std::string_view> index_digits(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  if (stem.size() < 6 ||
      !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return stem;
}

}  // namespace

bool is_segment_name(std::string_view name) {
  if (!valid_utf8(name)) return false;
  return index_digits(name, ".flac.part") || index_digits(name, ".flac");
}

std::optional<std::int64_t> segment_index(std::string_view name, std::string_view suffix) {
  const auto digits = index_digits(name, suffix);
  if (!digits) return std::nullopt;
  std::int64_t index = 0;
  // Leading zeros are harmless ("000012" gives 12); a number beyond int64 sets ec.
  const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), index);
  if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  return index;
}

}  // namespace zc_recorder
