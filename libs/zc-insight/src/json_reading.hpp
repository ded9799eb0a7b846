#pragma once
// Reading the JSON of answers: the lenient parse, member lookup that tolerates any shape, token
// counts, and the decoding of a success body. Pure functions.
#include <cstdint>
#include <string_view>

#include "zc_core/json/parse.hpp"

namespace zc_insight::llm::detail {

// The member `key` of `v`, or nullptr when `v` is null, not an object or lacks it.
const zc_core::json::Value* json_member(const zc_core::json::Value* v, std::string_view key);

// A token count of an answer: a non-negative integer, else 0 (also for a missing one).
std::uint64_t token_count(const zc_core::json::Value* v);

// `text` as one JSON value (a repeated key keeps its first place and its last value), or a
// discarded value when it is not JSON or nests deeper than zc_core::json::kMaxDepth. Never throws
// for bad input.
zc_core::json::Value parse_or_discard(std::string_view text);

// The JSON document of a success body. Throws zc_core::Error "error decoding response body: "
// with the parser's position, never the body.
zc_core::json::Value decode_body(std::string_view body);

}  // namespace zc_insight::llm::detail
