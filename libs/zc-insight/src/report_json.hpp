#pragma once
// Reading the loosely shaped JSON of model answers and report sections (a missing key or one of
// another type counts as empty), and building the evidence objects of bullets. Works on both
// generic value types: answers keep their key order, built objects sort their keys. Pure.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zc_core/transcript.hpp"

namespace zc_insight::detail {

// The member `key` of `v`, or nullptr when `v` is not an object or lacks it.
template <class J>
const J* member(const J& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The string member `key`, or empty when missing or not a string.
template <class J>
std::string string_member(const J& v, std::string_view key) {
  const J* m = member(v, key);
  return m && m->is_string() ? m->template get<std::string>() : std::string();
}

// The array member `key`, or an empty array when missing or not an array.
template <class J>
const J& array_member(const J& v, std::string_view key) {
  static const J kEmpty = J::array();
  const J* m = member(v, key);
  return m && m->is_array() ? *m : kEmpty;
}

// A value read as a signed integer; 0 for anything else (also floats and out-of-range values).
template <class J>
std::int64_t as_int(const J* v) {
  if (!v) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->template get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->template get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

// The "start_ms" of the first element of a bullet's "evidence" list, as as_int reads it.
template <class J>
std::int64_t first_evidence_start(const J& bullet) {
  const J& evidence = array_member(bullet, "evidence");
  return evidence.empty() ? 0 : as_int(member(evidence.front(), "start_ms"));
}

// The evidence object of an event: {"end_ms", "event_id", "start_ms"}.
nlohmann::json evidence_of(const zc_core::TranscriptEvent& event);

}  // namespace zc_insight::detail
