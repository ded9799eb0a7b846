#include "json_reading.hpp"

namespace zc_insight::llm::detail {

const zc_core::json::Value* json_member(const zc_core::json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::uint64_t token_count(const zc_core::json::Value* v) {
  return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

zc_core::json::Value parse_or_discard(std::string_view text) {
  // The project's parser, for its bound on nesting: a model's answer nested half a million deep
  // must not reach the code that copies and compares values level by level.
  try {
    return zc_core::json::parse(text, zc_core::json::RepeatedKeys::kLastWins);
  } catch (const zc_core::json::ReadError&) {
    return zc_core::json::Value(zc_core::json::Value::value_t::discarded);
  }
}

zc_core::json::Value decode_body(std::string_view body) {
  try {
    return zc_core::json::parse(body, zc_core::json::RepeatedKeys::kLastWins);
  } catch (const zc_core::json::ReadError& e) {
    // Where it failed, never what the body says.
    throw zc_core::Error("error decoding response body: " + e.detail());
  }
}

}  // namespace zc_insight::llm::detail
