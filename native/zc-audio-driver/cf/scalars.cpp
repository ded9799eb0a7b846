/*
 * Creates and reads the string and number values, which no function here changes after creation. A
 * string must be well-formed UTF-8 and sits in one block with its header, so releasing the value
 * frees the text too. The readers check the type first and fall back to an empty string, 0 or
 * false. Numbers hold either an integer or a double, and the readers convert between the two.
 */
#include <cstdlib>
#include <cstring>

#include "objects.hpp"

namespace cf {

using namespace detail;

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Limits for the second byte, narrowed by some lead bytes: after E0 and F0 a lower one would
    // be an overlong form, after ED a higher one a surrogate, and after F4 a higher one would pass
    // U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Checks that the whole sequence fits before its bytes are read; i < n keeps the subtraction
    // from wrapping.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

StringRef string_create(const char* utf8, std::size_t length) {
  if (utf8 == nullptr && length != 0) return nullptr;
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(utf8), length)) return nullptr;
  // The extra byte holds the terminator, so "abc" takes the struct plus 4 bytes.
  Header* h = allocate(sizeof(StringValue) + length + 1, Type::kString, false);
  if (h == nullptr) return nullptr;
  auto* s = reinterpret_cast<StringValue*>(h);
  s->length = length;
  s->bytes = reinterpret_cast<char*>(s + 1);
  if (length != 0) std::memcpy(s->bytes, utf8, length);
  s->bytes[length] = '\0';
  return reinterpret_cast<StringRef>(h);
}

// A null pointer gives an empty string, not a null result.
StringRef string_create(const char* utf8) {
  return string_create(utf8, utf8 == nullptr ? 0 : std::strlen(utf8));
}

std::size_t string_length(StringRef s) {
  auto* v = value_as<StringValue>(as_type(s), Type::kString);
  return v == nullptr ? 0 : v->length;
}

// The pointer belongs to the value and is valid while a reference to it is held.
const char* string_data(StringRef s) {
  auto* v = value_as<StringValue>(as_type(s), Type::kString);
  return v == nullptr ? "" : v->bytes;
}

bool string_copy_utf8(StringRef s, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  auto* v = value_as<StringValue>(as_type(s), Type::kString);
  // size includes the terminator, so 3 bytes of text need a buffer of 4.
  if (v == nullptr || v->length >= size) return false;
  // Text with a zero byte inside is refused, since a C reader would see it cut short.
  if (std::memchr(v->bytes, '\0', v->length) != nullptr) return false;
  std::memcpy(buffer, v->bytes, v->length + 1);
  return true;
}

NumberRef number_create(std::int64_t value) {
  Header* h = allocate(sizeof(NumberValue), Type::kNumber, false);
  if (h == nullptr) return nullptr;
  auto* n = reinterpret_cast<NumberValue*>(h);
  n->i = value;
  return reinterpret_cast<NumberRef>(h);
}

NumberRef number_create_double(double value) {
  Header* h = allocate(sizeof(NumberValue), Type::kNumber, false);
  if (h == nullptr) return nullptr;
  auto* n = reinterpret_cast<NumberValue*>(h);
  n->is_float = true;
  n->d = value;
  return reinterpret_cast<NumberRef>(h);
}

bool number_is_float(NumberRef n) {
  auto* v = value_as<NumberValue>(as_type(n), Type::kNumber);
  return v != nullptr && v->is_float;
}

double number_double(NumberRef n) {
  auto* v = value_as<NumberValue>(as_type(n), Type::kNumber);
  if (v == nullptr) return 0.0;
  return v->is_float ? v->d : static_cast<double>(v->i);
}

// Doubles are truncated toward zero, 2.9 to 2 and -2.9 to -2, and clamped where the cast would be
// undefined.
std::int64_t number_int64(NumberRef n) {
  auto* v = value_as<NumberValue>(as_type(n), Type::kNumber);
  if (v == nullptr) return 0;
  if (!v->is_float) return v->i;
  // 2^63 is exact as a double; NaN compares false everywhere and becomes 0.
  if (v->d >= 9223372036854775808.0) return INT64_MAX;
  if (v->d < -9223372036854775808.0) return INT64_MIN;
  if (!(v->d == v->d)) return 0;
  return static_cast<std::int64_t>(v->d);
}

}  // namespace cf
