#pragma once
// Turning JSON text into a generic value, with the two rules for keys given twice in one object.
#include <string_view>

#include <nlohmann/json.hpp>

#include "zc_core/json/error.hpp"

namespace zc_core::json {

// A parsed document; objects keep their members in text order.
using Value = nlohmann::ordered_json;

enum class RepeatedKeys {
  kRefuse,    // records read straight from text: a key given twice fails
  kLastWins,  // documents parsed first into a generic value: the last occurrence counts
};

// Parses exactly one JSON value; only white space may follow it. Throws ReadError: syntax errors
// name the kind of error, line and column; a repeated key (kRefuse) names the key and the object.
Value parse(std::string_view text, RepeatedKeys keys = RepeatedKeys::kRefuse);

// What kind of JSON value `v` is, for messages ("string", "integer", "object", ...).
const char* kind_name(const Value& v);

}  // namespace zc_core::json
