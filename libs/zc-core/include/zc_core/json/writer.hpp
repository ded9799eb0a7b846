#pragma once
// Appending JSON scalars to a text buffer in the compact form, and dumping generic values with the
// same rules: strings escaped like every JSON text of the system, floats in their shortest form.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zc_core::json {

// Appends `s` as a JSON string: quote, backslash and control characters escaped, everything else
// as UTF-8. Ill-formed UTF-8 sequences become U+FFFD, so the output is always valid JSON.
void append_string(std::string& out, std::string_view s);
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);
// Shortest text that reads back as the same float / double; an integral value gets ".0"; a value
// that is not finite is written as null.
void append_float(std::string& out, float v);
void append_double(std::string& out, double v);

// A 32-bit float as the double whose shortest text equals the float's shortest text (0.62f gives
// 0.62, not 0.6200000047683716), so generic values print it as the float would print.
double float_to_double(float v);

// Compact text of a generic value (no whitespace anywhere).
std::string dump_compact(const nlohmann::json& v);
std::string dump_compact(const nlohmann::ordered_json& v);
// Two-space indented text with ": " after keys and no final line break.
std::string dump_pretty(const nlohmann::ordered_json& v);

}  // namespace zc_core::json
