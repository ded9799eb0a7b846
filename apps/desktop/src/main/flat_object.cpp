/*
 * Splits a simple JSON object into views of its keys and raw values in one forward pass, without
 * building a document. A scanner with a single cursor checks the text as it goes, and the first
 * thing it does not accept ends the scan with no result, so a caller gets either the whole object
 * or nothing. The members point into the scanned text, which must outlive them. Values stay
 * undecoded until a string among them is passed to the unescaping function, which relies on the
 * checks made by the scan.
 */
#include "flat_object.hpp"

namespace harkwell_desktop::main {

namespace {

// Bounds the recursion between value, object and array. The outer object counts as level 1 and its
// members are scanned with depth 1, so a container directly inside it is level 2; level 64 passes
// and level 65 is refused.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxDigits = 20;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A validating skipper: each method consumes one element and says whether it was well-formed and
// within the set the scan accepts.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::size_t pos() const { return i_; }
  bool at_end() const { return i_ >= t_.size(); }
  bool peek(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }

  // A string at '"'; `escaped` tells whether it held an escape.
  bool string(bool& escaped) {
    escaped = false;
    // Steps over the opening quote without looking at it, so callers must have peeked it first.
    ++i_;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // The cast to unsigned matters: where char is signed, a byte of 0x80 or more would be
      // negative and count as a control character.
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        escaped = true;
        if (++i_ >= t_.size()) return false;
        switch (t_[i_]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          default:
            return false;
        }
      }
      // Steps past a plain character or past the letter of an escape, so the quote in \" is never
      // taken for the end of the string.
      ++i_;
    }
    return false;
  }

  bool value(int depth) {
    if (at_end()) return false;
    const char c = t_[i_];
    bool escaped = false;
    if (c == '"') return string(escaped);
    if (c == '{') return object(depth + 1);
    if (c == '[') return array(depth + 1);
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    if (c == '-' || is_digit(c)) return number();
    return false;
  }

 private:
  // Checks only the word itself: in nullx the x is left over, and the caller refuses it because it
  // expects a comma or a closing bracket.
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool digits(std::size_t& count) {
    const std::size_t start = i_;
    while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    count = i_ - start;
    return count > 0;
  }

  // A leading zero is consumed alone, so 01 stops before the 1 and the caller refuses the rest.
  // The digit limit covers the integer part only; a fraction needs at least one digit but may have
  // any number.
  bool number() {
    eat('-');
    std::size_t count = 0;
    if (peek('0')) {
      ++i_;
    } else if (!digits(count) || count > kMaxDigits) {
      return false;
    }
    if (eat('.') && !digits(count)) return false;
    // Exponents may overflow a double, which the reader refuses: leave them to it.
    return !peek('e') && !peek('E');
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    space();
    // The empty object is accepted only here. After a comma the loop demands another key, so
    // {"a":1,} fails.
    if (eat('}')) return true;
    for (;;) {
      space();
      bool escaped = false;
      if (!peek('"') || !string(escaped)) return false;
      space();
      if (!eat(':')) return false;
      space();
      if (!value(depth)) return false;
      space();
      if (eat(',')) continue;
      return eat('}');
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    space();
    if (eat(']')) return true;
    for (;;) {
      space();
      if (!value(depth)) return false;
      space();
      if (eat(',')) continue;
      return eat(']');
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

// Walks backwards so the first hit is the last duplicate: with "a" given as 1 and then 2 it
// returns 2. The index runs one above the slot so that the unsigned counter can stop at zero.
std::optional<std::string_view> FlatObject::find(std::string_view key) const {
  for (std::size_t i = count; i > 0; --i)
    if (members[i - 1].key == key) return members[i - 1].value;
  return std::nullopt;
}

std::optional<FlatObject> scan_flat_object(std::string_view text) {
  Scanner s(text);
  FlatObject out;
  s.space();
  if (!s.eat('{')) return std::nullopt;
  s.space();
  if (!s.eat('}')) {
    for (;;) {
      s.space();
      // The count is tested before a member is read, so the 24th still fits, a 25th ends the scan,
      // and the write below stays inside the array.
      if (!s.peek('"') || out.count == FlatObject::kMaxMembers) return std::nullopt;
      const std::size_t key_start = s.pos();
      bool escaped = false;
      // Keys are compared as raw text, so one with an escape could miss its match; such an object
      // is left to the full reader.
      if (!s.string(escaped) || escaped) return std::nullopt;
      // Cuts off both quotes. In {"id":7} key_start is 1 and the cursor ends at 5, so the key is
      // the 2 characters from position 2.
      const std::string_view key = text.substr(key_start + 1, s.pos() - key_start - 2);
      s.space();
      if (!s.eat(':')) return std::nullopt;
      s.space();
      const std::size_t value_start = s.pos();
      if (!s.value(1)) return std::nullopt;
      out.members[out.count++] = {key, text.substr(value_start, s.pos() - value_start)};
      s.space();
      if (s.eat(',')) continue;
      if (s.eat('}')) break;
      return std::nullopt;
    }
  }
  s.space();
  if (!s.at_end()) return std::nullopt;
  return out;
}

// Needs a value that passed the scan: it reads the character after a backslash without a bounds
// check, because the scan has proved that an escape letter follows. The reserve is an upper bound,
// since each escape shrinks from two characters to one.
std::optional<std::string> flat_string(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  std::string out;
  out.reserve(value.size() - 2);
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      switch (value[++i]) {
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          c = value[i];
          break;  // '"', '\\' or '/'
      }
    }
    out += c;
  }
  return out;
}

}  // namespace harkwell_desktop::main
