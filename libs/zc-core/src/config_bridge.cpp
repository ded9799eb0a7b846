/*
 * Checks the audio bridge routes of a configuration and converts their list to and from JSON
 * values. Validation stops at the first broken rule by throwing an Error; a message about a bad or
 * repeated id shows it quoted and escaped. The two conversions do not run this validation
 * themselves.
 */
#include <cstdio>
#include <unordered_set>

#include "config_text.hpp"
#include "zc_core/config/bridge.hpp"
#include "zc_core/error.hpp"
#include "zc_core/utf8.hpp"

namespace zc_core::config {

namespace {

// Characters shown as \u{...} in a quoted id: controls, format characters, separators other than
// the plain space, private use and non-characters.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c != 0x20 && text::is_white_space(c)) return true;  // the other separators
  switch (c) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x180E:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  // The mask ignores the plane, so it catches the last two code points of each one: 0x1FFFF &
  // 0xFFFE is 0xFFFE.
  return (c >= 0x600 && c <= 0x605) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c >= 0xE0000;
}


// The id in double quotes, escaped so that any id reads unambiguously in one line.
std::string quoted_id(std::string_view id) {
  std::string out = "\"";
  // The loop has no step of its own: next_code_point moves pos past what it read.
  for (std::size_t pos = 0; pos < id.size();) {
    const char32_t c = text::next_code_point(id, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_unprintable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          utf8::append(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// Works on bytes, so any non-ASCII character fails the range tests.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

void BridgeConfig::validate() const {
  if (routes.size() > MAX_BRIDGE_ROUTES)
    throw Error("At most " + std::to_string(MAX_BRIDGE_ROUTES) + " audio bridge routes");
  // The views point into the routes' own id strings, which stay unchanged while this runs.
  std::unordered_set<std::string_view> ids;
  for (const auto& route : routes) {
    if (!valid_id(route.id)) throw Error("Invalid audio bridge route id " + quoted_id(route.id));
    if (!ids.insert(route.id).second)
      throw Error("Duplicate audio bridge route id " + quoted_id(route.id));
    // The limit counts code points, not bytes, so 60 two-byte letters still fit.
    if (text::is_blank(route.name) || text::code_points(route.name) > 60)
      throw Error("An audio bridge route needs a name of at most 60 characters");
  }
}

std::vector<BridgeRoute> read_bridge_routes(const json::Value& value) {
  return json::from_value<std::vector<BridgeRoute>>(value);
}

nlohmann::json bridge_routes_value(const std::vector<BridgeRoute>& routes) {
  return json::to_value(routes);
}

}  // namespace zc_core::config
