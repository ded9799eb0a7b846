/*
 * Writes module arguments as text, choosing the escaping by which server will parse them.
 * properties_arg joins the two forms: the hex list goes through module_arg for its quotes, while
 * the PipeWire list is quoted in place.
 */
#include "module_args.hpp"

namespace zc_capture_macos::pulse {

namespace {

std::string quoted(std::string_view value, char quote) {
  std::string out(1, quote);
  for (char c : value) {
    // The value a"b\c becomes "a\"b\\c".
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string module_arg(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + quoted(value, '"');
}

std::string property_list(const Properties& properties) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto& [key, value] : properties) {
    if (!out.empty()) out += ' ';
    out += key + "=hex:";
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 and not a negative one:
    // 0xC3 is written as c3.
    for (unsigned char c : value) {
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    out += "00";
  }
  return out;
}

std::string pipewire_property_list(const Properties& properties) {
  std::string out;
  for (const auto& [key, value] : properties) {
    if (!out.empty()) out += ' ';
    out += key + "='";
    for (char c : value) {
      if (c == '\'') {
        out += "\u2019";
      } else if (c == '"') {
        out += "\u201d";
      } else if (c == '\\') {
        out += "\u29f5";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

std::string properties_arg(std::string_view key, const Properties& properties, bool pipewire) {
  // The outer quotes need no escaping pass: pipewire_property_list has already replaced the quotes
  // and backslashes in the values. Keys are written as given.
  if (pipewire) return std::string(key) + "=\"" + pipewire_property_list(properties) + "\"";
  return module_arg(key, property_list(properties));
}

}  // namespace zc_capture_macos::pulse
