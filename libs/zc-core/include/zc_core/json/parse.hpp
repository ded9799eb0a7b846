#pragma once
// Turning JSON text into a generic value, with the two rules for keys given twice in one object
// and a bound on nesting. Pure functions; safe from any thread.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zc_core/json/error.hpp"

namespace zc_core::json {

// A parsed document; objects keep their members in text order.
using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that parse() accepts. Every reader of outside text
// goes through parse(), so nothing after it meets deeper values (copying, comparing and printing
// a value recurse once per level).
inline constexpr std::size_t kMaxDepth = 512;

enum class RepeatedKeys {
  // Records read straight from text: every occurrence stays, in text order. The record that reads
  // a key refuses it given twice; a key that no record reads is skipped however often it stands.
  kKeepAll,
  // Documents parsed first into a generic value: the last occurrence counts, at the position of
  // the first.
  kLastWins,
};

// Parses exactly one JSON value; only white space may follow it. Throws ReadError for a syntax
// error, a number too large for a double, or nesting deeper than kMaxDepth (NestingTooDeep): the
// message names the kind of error, the line and the column, and never quotes the input.
Value parse(std::string_view text, RepeatedKeys keys = RepeatedKeys::kKeepAll);

// A copy of `v` in which a key given twice in one object counts as kLastWins parses it: the last
// value at the first position. `v` is at most kMaxDepth deep.
Value last_wins(const Value& v);

// What kind of JSON value `v` is, for messages ("string", "integer", "object", ...).
const char* kind_name(const Value& v);

}  // namespace zc_core::json
