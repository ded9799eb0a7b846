/*
 * Finds numbers in a text that its source does not contain. `extract` cuts a text into number
 * tokens, and `check` looks up the tokens of the text among those of the source and returns the
 * first one without support. Tokens are compared as strings, not as values.
 */
#include "zc_insight/numbers.hpp"

#include <algorithm>
#include <unordered_set>

namespace zc_insight::numbers {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Small counts such as 3 or 007 need no support.
bool is_exempt(std::string_view token) {
  if (token.find('.') != std::string_view::npos) return false;
  // 007 is reduced to 7 and passes, as do 10 and a token of zeros only; 12 needs support.
  const auto first = token.find_first_not_of('0');
  if (first == std::string_view::npos) return true;
  const std::string_view digits = token.substr(first);
  return digits.size() == 1 || digits == "10";
}

// 12.0 becomes 12, while 3.50 stays as it is.
std::string_view without_trailing_point_zeros(std::string_view token) {
  while (token.ends_with(".0")) token.remove_suffix(2);
  return token;
}

}  // namespace

std::vector<std::string> extract(std::string_view text) {
  std::vector<std::string> tokens;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Bytes of multi-byte characters are never ASCII digits, so walking bytes walks characters.
    const auto next =
        std::find_if(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), is_digit);
    if (next == text.end()) break;
    i = static_cast<std::size_t>(next - text.begin());
    std::string token;
    while (i < n) {
      const char c = text[i];
      if (is_digit(c)) {
        token += c;
        // A point or comma belongs to the number only when a digit follows, so "1,234.5." gives
        // 1234.5.
        ++i;
      } else if ((c == '.' || c == ',') && i + 1 < n && is_digit(text[i + 1])) {
        if (c == '.') token += c;
        ++i;
      } else {
        break;
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::optional<std::string> check(std::string_view text, std::string_view source) {
  auto tokens = extract(text);
  std::size_t needing_support = 0;
  for (const auto& t : tokens) needing_support += !is_exempt(t);
  if (needing_support == 0) return std::nullopt;
  const auto source_tokens = extract(source);
  std::unordered_set<std::string_view> supported;
  for (const auto& y : source_tokens) {
    supported.insert(y);
    // A source with 12.0 supports both 12.0 and 12, but a source with 12 does not support 12.0.
    supported.insert(without_trailing_point_zeros(y));
  }
  for (auto& x : tokens)
    if (!is_exempt(x) && !supported.count(x)) return std::move(x);
  return std::nullopt;
}

}  // namespace zc_insight::numbers
