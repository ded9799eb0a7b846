/*
 * Walks a parsed answer from the outside in and stops at the first deviation, which comes back as
 * a short text naming its place; an empty optional means the shape is right. Both public checks
 * are built from the same small helpers, which hand the place down as a prefix, so a nested
 * finding reads like "sections[1].bullets[0] is a string".
 */
#include "answer_shape.hpp"

#include <string_view>

namespace zc_insight::detail {

namespace {

using zc_core::json::Value;
using Problem = std::optional<std::string>;

// "<place> is an array": the kind only, never the value, which may repeat what was said.
std::string is_a(const std::string& place, const Value& v) {
  // The article follows the first letter, so the kind name must not be empty.
  const std::string_view kind = zc_core::json::kind_name(v);
  const bool vowel = std::string_view("aeiou").find(kind.front()) != std::string_view::npos;
  return place + (vowel ? " is an " : " is a ") + std::string(kind);
}

// Absent and null both give nullptr; any other result points into `object` and lives no longer
// than it.
const Value* present(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Problem text_member(const Value& object, std::string_view key, const std::string& prefix) {
  const Value* v = present(object, key);
  if (v == nullptr || v->is_string()) return std::nullopt;
  return is_a(prefix + std::string(key), *v);
}

// The list of objects at `key`; each element also passes `each` (given its place).
template <typename Each>
Problem object_list(const Value& object, std::string_view key, const std::string& prefix,
                    bool required, Each each) {
  const std::string place = prefix + std::string(key);
  const Value* list = present(object, key);
  // An empty array passes even when required: {"ops":[]} is accepted, {} gives "ops is missing".
  if (list == nullptr) return required ? Problem(place + " is missing") : std::nullopt;
  if (!list->is_array()) return is_a(place, *list);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Value& element = (*list)[i];
    const std::string at = place + "[" + std::to_string(i) + "]";
    if (!element.is_object()) return is_a(at, element);
    // The added dot turns "sections[1]" into the prefix for the element's own members.
    if (Problem p = each(element, at + ".")) return p;
  }
  return std::nullopt;
}

Problem nothing_more(const Value&, const std::string&) {
  return std::nullopt;
}

}  // namespace

std::optional<std::string> report_shape_problem(const Value& answer) {
  if (!answer.is_object()) return is_a("the answer", answer);
  for (const std::string_view key : {"title", "summary"})
    if (Problem p = text_member(answer, key, "")) return p;
  const auto section = [](const Value& s, const std::string& prefix) -> Problem {
    if (Problem p = text_member(s, "heading", prefix)) return p;
    // Bullets need only be objects here; their members are not looked at.
    return object_list(s, "bullets", prefix, false, nothing_more);
  };
  return object_list(answer, "sections", "", false, section);
}

std::optional<std::string> round_shape_problem(const Value& answer) {
  if (!answer.is_object()) return is_a("the answer", answer);
  if (Problem p = object_list(answer, "ops", "", true, nothing_more)) return p;
  return object_list(answer, "alerts", "", false, nothing_more);
}

}  // namespace zc_insight::detail
