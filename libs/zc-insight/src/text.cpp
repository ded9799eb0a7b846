#include "text.hpp"

namespace zc_insight::llm::detail {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Length of the well-formed UTF-8 sequence starting `s`, or 0 when it starts with an invalid
// one; `bad` is then the length of the maximal invalid prefix, which one U+FFFD replaces.
std::size_t sequence_length(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  bad = 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b(0) < 0x80) return 1;
  if (b(0) >= 0xC2 && b(0) <= 0xDF) {
    len = 2;
  } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
    len = 3;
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
    if (i >= s.size() || b(i) < min || b(i) > max) return 0;
    bad = i + 1;
  }
  return len;
}

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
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
  std::string out;
  std::string_view rest(text);
  for (std::size_t chars = 0; !rest.empty() && chars < kMaxChars; ++chars) {
    std::size_t bad = 1;
    if (const std::size_t len = sequence_length(rest, bad); len != 0) {
      out.append(rest.substr(0, len));
      rest.remove_prefix(len);
    } else {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(bad);
    }
  }
  return out;
}

}  // namespace zc_insight::llm::detail
