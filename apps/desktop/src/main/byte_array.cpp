#include "byte_array.hpp"

namespace harkwell_desktop::main {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// Reads the array of small integers whose "[" is at `i`; none at the first element that is not
// one (the caller then leaves the member to the JSON reader).
std::optional<ByteArray> read_bytes(std::string_view text, std::size_t i) {
  ByteArray out;
  out.begin = i;
  // One element per two bytes of text at most: reserving that would over-allocate by 2-4 times
  // for typical "123," elements, so guess four bytes per element and let the vector grow.
  out.data.reserve((text.size() - i) / 4);
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == ']') {
    out.end = i + 1;
    return out;
  }
  while (i < text.size()) {
    const char first = text[i];
    if (first < '0' || first > '9') return std::nullopt;
    unsigned value = static_cast<unsigned>(first - '0');
    ++i;
    std::size_t digits = 1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (first == '0' || ++digits > 3) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (value > 255) return std::nullopt;
    out.data.push_back(static_cast<std::uint8_t>(value));
    i = skip_space(text, i);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ']') {
      out.end = i + 1;
      return out;
    }
    if (text[i] != ',') return std::nullopt;
    i = skip_space(text, i + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ByteArray> find_byte_array(std::string_view text, std::string_view key) {
  std::optional<ByteArray> found;
  std::size_t depth = 0;
  char last = 0;  // the last character outside strings that was not white space
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const bool is_key = depth == 1 && (last == '{' || last == ',');
      const std::size_t start = ++i;
      bool escaped = false;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\') {
          escaped = true;
          ++i;
        }
        ++i;
      }
      if (i >= text.size()) return std::nullopt;
      const std::string_view name = text.substr(start, i - start);
      ++i;
      last = '"';
      if (!is_key) continue;
      if (escaped) return std::nullopt;  // "byt\u0065s" is the key too; let the reader decide
      if (name != key) continue;
      const std::size_t colon = skip_space(text, i);
      if (colon >= text.size() || text[colon] != ':') return std::nullopt;
      const std::size_t value = skip_space(text, colon + 1);
      if (value >= text.size() || text[value] != '[') return std::nullopt;
      auto array = read_bytes(text, value);
      if (!array) return std::nullopt;
      i = array->end;
      found = std::move(array);
      last = ']';
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
    }
    if (!is_space(c)) last = c;
    ++i;
  }
  return found;
}

}  // namespace harkwell_desktop::main
