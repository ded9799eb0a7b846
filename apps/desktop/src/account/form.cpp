/*
 * Encodes and decodes URL-encoded form data. Encoding works byte by byte and joins the pairs with
 * "&". Decoding splits on the raw "&" and "=" first and unescapes each side afterwards, so an
 * escaped separator inside a value stays part of that value.
 */
#include "form.hpp"

#include <algorithm>

#include "zc_core/config/text.hpp"

namespace harkwell_desktop::account {

namespace {

void escape_into(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type matters: a byte from 0x80 up would be negative as a signed char and give a
  // bad index into kHex. The byte 0xC3 is written as "%C3", from index 12 and index 3.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text. In "%41" i + 2 is 2 and the size is 3, so it decodes
      // to "A"; "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Checked on the whole result, because a multi-byte character is spread over several escapes
  // that are not valid one by one.
  if (!zc_core::config::text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Works even when the first key and value are empty, since that pair has already written its
    // "=".
    if (!out.empty()) out += '&';
    escape_into(out, k);
    out += '=';
    escape_into(out, v);
  }
  return out;
}

std::optional<std::map<std::string, std::string>> form_decode(
    std::string_view query, const std::vector<std::string_view>& unique) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // When no "&" is left, amp is the query's size and pos becomes one more, which ends the loop. An
  // empty query takes one round, is skipped as an empty pair and yields an empty map.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Splits at the first "=", so "a=b=c" gives key a with value "b=c". Without any "=", the whole
    // pair is the key and the value is empty.
    auto key = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    // Compared after decoding, so an escaped spelling of a unique key still counts as the same
    // key. For other keys the first value is kept.
    const bool once = std::find(unique.begin(), unique.end(), *key) != unique.end();
    if (out.count(*key) != 0) {
      if (once) return std::nullopt;
      continue;  // a key nobody reads may stand twice
    }
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace harkwell_desktop::account
