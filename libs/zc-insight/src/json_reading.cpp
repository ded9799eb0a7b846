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
  return zc_core::json::Value::parse(text.begin(), text.end(), nullptr, false);
}

zc_core::json::Value decode_body(std::string_view body) {
  if (auto value = parse_or_discard(body); !value.is_discarded()) return value;
  // Parsed again only to say where it failed, without quoting the body.
  try {
    zc_core::json::parse(body, zc_core::json::RepeatedKeys::kLastWins);
  } catch (const zc_core::json::ReadError& e) {
    throw zc_core::Error("error decoding response body: " + e.detail());
  }
  throw zc_core::Error("error decoding response body");
}

}  // namespace zc_insight::llm::detail
