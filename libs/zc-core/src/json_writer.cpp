/*
 * Appends JSON text to a string owned by the caller, one value at a time, and dumps whole nlohmann
 * values. The append functions write only the value itself, so commas, keys and brackets are left
 * to the caller. Ill-formed UTF-8 becomes U+FFFD and non-finite numbers become null, so such input
 * still gives valid JSON. Single-precision numbers are first widened by way of their decimal text
 * and then share the double path.
 */
#include <charconv>
#include <cmath>

#include "zc_core/json/writer.hpp"

namespace zc_core::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the longest prefix of a well-formed UTF-8 sequence at s[i] (at least 1), and whether
// that prefix is the complete sequence. An ill-formed prefix is replaced by one U+FFFD.
std::size_t utf8_prefix(std::string_view s, std::size_t i, bool& complete) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  complete = false;
  // C0 and C1 could only start overlong forms, so together with stray continuation bytes they
  // reach the last branch and count as one bad byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // Only the second byte has special limits: after E0 and F0 they exclude overlong forms, after
    // ED surrogates, after F4 values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 1;
  // The second byte has passed by now. For E2 82 followed by `a`, k stays 2 and the sequence is
  // incomplete, so both bytes become a single U+FFFD.
  std::size_t k = 2;
  while (k < len && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
  complete = k == len;
  return k;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  std::size_t i = 0;
  const auto flush = [&](std::size_t end) { out.append(s.data() + run, end - run); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      bool complete;
      const std::size_t len = utf8_prefix(s, i, complete);
      if (complete) {
        i += len;
        continue;
      }
      // The clean bytes before the bad prefix must go out first, and run must then skip the
      // prefix, or the bad bytes would be copied too.
      flush(i);
      out += "\xEF\xBF\xBD";
      i += len;
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  flush(i);
  out += '"';
}

void append_int(std::string& out, std::int64_t v) {
  // The longest values, such as -9223372036854775808, take 20 characters, so the conversion cannot
  // run out of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The same shortest-form text that generic values print, so every form agrees.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_double(out, float_to_double(v));
}

// Goes through the shortest decimal text instead of a plain cast: 0.1f gives 0.1, where a cast
// would print as 0.10000000149011612.
double float_to_double(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

std::string dump_compact(const nlohmann::json& v) {
  // Indent -1 keeps everything on one line, false leaves non-ASCII text unescaped, and the replace
  // handler avoids the exception that the default handler throws on bad UTF-8.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& v) {
  return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zc_core::json
