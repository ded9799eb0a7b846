/*
 * Words the errors of JSON reading and attaches the place where they arose. Message builders
 * return plain text; fail() joins such text with the path to the value and throws it as a
 * ReadError. Syntax errors carry line and column instead of a path. Names taken from the input are
 * shortened before they enter a message.
 */
#include <vector>

#include "zc_core/json/codec.hpp"
#include "zc_core/json/error.hpp"

namespace zc_core::json {

namespace {

std::string message_of(const std::string& path, const std::string& detail) {
  return path.empty() ? detail : path + ": " + detail;
}

// Names of values taken from the input are cut short: they are shown, never echoed whole.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return std::string(text);
  // Backs up to the start of a UTF-8 character so that none is split: if a three-byte character
  // starts at byte 63, the cut moves from 64 to 63.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string one_of(const std::string_view* names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

// The base class is initialized first, so message_of reads both strings before they are moved into
// the members.
ReadError::ReadError(std::string path, std::string detail)
    : zc_core::Error(message_of(path, detail)), path_(std::move(path)), detail_(std::move(detail)) {}

// The position goes into the message and also into separate fields, so callers need not parse the
// text.
ReadError ReadError::syntax(std::size_t line, std::size_t column, const std::string& reason) {
  ReadError e("", "syntax error at line " + std::to_string(line) + ", column " +
                      std::to_string(column) + ": " + reason);
  e.line_ = line;
  e.column_ = column;
  e.reason_ = reason;
  return e;
}

std::string Path::str() const {
  // Links run from the value up to the root, so they are collected and then written in reverse.
  // The root has no parent and adds nothing.
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr && p->parent != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->is_index) {
      out += '[';
      out += std::to_string(p->index);
      out += ']';
    } else {
      // A dot goes between names but not before an index or at the start, giving `a.b[2].c` or
      // `[0].name`.
      if (!out.empty()) out += '.';
      out += shown(p->key);
    }
  }
  return out;
}

// The path is turned into text before the throw, so the error does not depend on the Path links
// while the stack unwinds.
void fail(const Path& at, std::string detail) { throw ReadError(at.str(), std::move(detail)); }

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + std::string(kind_name(v)) + ", expected " + std::string(expected);
}

std::string out_of_range(std::string_view expected) {
  return "invalid value: number out of range, expected " + std::string(expected);
}

// The value from the input is shortened, while the accepted names are listed in full.
std::string unknown_variant(std::string_view value, const std::string_view* names,
                            std::size_t count) {
  return "unknown variant `" + shown(value) + "`, expected one of " + one_of(names, count);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + shown(name) + "`";
}

std::string unknown_field(std::string_view name, const std::string_view* names, std::size_t count) {
  return "unknown field `" + shown(name) + "`, expected one of " + one_of(names, count);
}

std::string invalid_length(std::size_t got, std::size_t min, std::size_t max) {
  // Equal bounds read as one number, "1 element" or "3 elements"; otherwise a range such as "2 to
  // 4 elements" is given.
  std::string expected = min == max ? std::to_string(max) + (max == 1 ? " element" : " elements")
                                    : std::to_string(min) + " to " + std::to_string(max) + " elements";
  return "invalid length " + std::to_string(got) + ", expected " + expected;
}

}  // namespace zc_core::json
