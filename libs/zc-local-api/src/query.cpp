// Form decoding of query strings for the local API's query records.
#include "zc_local_api/query.hpp"

#include "zc_core/config/text.hpp"
#include "zc_core/utf8.hpp"

namespace zc_local_api {

namespace {

// Splits a raw query string at "&" and "=", decodes both halves and keeps the pairs in order for
// lookup by key. Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its
// key or value. Lookup refuses a repeated key with QueryError, which Router::call answers as a
// 400.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

QueryError::QueryError(std::string_view detail)
    : zc_core::Error("Failed to deserialize query string: " + std::string(detail)) {}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Without two hex digits after it the "%" is kept as it stands: "%41" becomes "A", while
      // "%4" and "%zz" pass through unchanged.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  if (zc_core::config::text::is_valid_utf8(out)) return out;
  std::string clean;
  // The loop has no step of its own: next_code_point must move pos forward.
  for (std::size_t pos = 0; pos < out.size();) {
    zc_core::utf8::append(clean, zc_core::config::text::next_code_point(out, pos));
  }
  return clean;
}

Query::Query(std::string_view raw) {
  std::size_t start = 0;
  // Using <= lets an empty string or a trailing "&" yield one last empty piece, which is skipped.
  while (start <= raw.size()) {
    const auto amp = raw.find('&', start);
    const auto piece = raw.substr(start, amp == std::string_view::npos ? raw.npos : amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs_.emplace_back(form_decode(piece), std::string());
      } else {
        pairs_.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

std::optional<std::string> Query::text(std::string_view key) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    // Only the key asked for is checked for repeats.
    if (found) throw QueryError("duplicate field `" + std::string(key) + "`");
    found = v;
  }
  return found;
}

}  // namespace zc_local_api
