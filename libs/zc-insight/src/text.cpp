/*
 * Trims and lowercases text by ASCII rules, and turns a response body into a short excerpt for
 * error messages with up to two secrets replaced.
 */
#include "text.hpp"

#include "unicode_text.hpp"

namespace zc_insight::llm::detail {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

void replace_all(std::string& text, std::string_view secret) {
  // An empty string is found at every position, so the loop would not end; body_excerpt gets one
  // when no token was refused.
  if (secret.empty()) return;
  // The search resumes behind the inserted marker; otherwise a secret such as "act", itself part
  // of the marker, would be replaced forever.
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size()))
    text.replace(at, secret.size(), kRedacted);
}

}  // namespace

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string body_excerpt(std::string_view body, std::string_view secret,
                         std::string_view other_secret) {
  // Redacted before the cut, so that a secret straddling the cut cannot leave a piece behind.
  std::string text(body);
  replace_all(text, secret);
  replace_all(text, other_secret);
  constexpr std::size_t kMaxChars = 300;
  const std::string valid = zc_insight::detail::valid_utf8(text);
  return std::string(zc_insight::detail::first_chars(valid, kMaxChars));
}

}  // namespace zc_insight::llm::detail
