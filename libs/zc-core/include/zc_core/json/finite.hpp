#pragma once
// Finding a float that is not finite (NaN or infinite) in a record. Every JSON form writes such a
// value as null, which no reader takes back as a float, so a writer of a document that must read
// again checks first. Pure functions over the record's field declarations.
#include <cmath>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "zc_core/json/codec.hpp"

namespace zc_core::json {

namespace detail {

template <class... A>
std::true_type variant_base(const std::variant<A...>*);
std::false_type variant_base(...);
// std::variant itself, or a type derived from one.
template <class T>
concept VariantLike = decltype(variant_base(static_cast<const T*>(nullptr)))::value;

template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// Arrays and vectors; texts and generic values are no sequences of floats.
template <class T>
concept Sequence = std::ranges::sized_range<const T> && !std::is_same_v<T, std::string> &&
                   !std::is_same_v<T, Value>;

template <class T>
bool find_non_finite(const T& x, std::string& path);

// Appends `step` to `path` while `inside` looks at the value there; `path` is left as it was when
// nothing is found.
template <class Fn>
bool look_at(std::string& path, std::string_view step, Fn&& inside) {
  const std::size_t size = path.size();
  if (!path.empty() && step.front() != '[') path += '.';
  path += step;
  if (inside()) return true;
  path.resize(size);
  return false;
}

template <class... A>
bool find_in_variant(const std::variant<A...>& v, std::string& path) {
  return std::visit([&](const auto& alt) { return find_non_finite(alt, path); }, v);
}

template <class T>
bool find_non_finite(const T& x, std::string& path) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(x);
  } else if constexpr (IsOptional<T>::value) {
    return x && find_non_finite(*x, path);
  } else if constexpr (Record<T>) {
    bool found = false;
    for_each_field<T>([&](auto, const auto& f) {
      if (!found)
        found = look_at(path, f.name, [&] { return find_non_finite(x.*(f.member), path); });
    });
    return found;
  } else if constexpr (VariantLike<T>) {
    return find_in_variant(x, path);
  } else if constexpr (IsStringMap<T>::value) {
    for (const auto& [key, item] : x)
      if (look_at(path, key, [&] { return find_non_finite(item, path); })) return true;
    return false;
  } else if constexpr (Sequence<T>) {
    std::size_t i = 0;
    for (const auto& item : x) {
      const std::string step = "[" + std::to_string(i++) + "]";
      if (look_at(path, step, [&] { return find_non_finite(item, path); })) return true;
    }
    return false;
  } else {
    return false;  // texts, integers, booleans, enumerations, generic values
  }
}

}  // namespace detail

// The dotted path of the first float in `x` that is not finite ("vad.rms_floor",
// "llm.providers.moss.prices[2]"), in declaration order; none when every float is finite.
template <class T>
std::optional<std::string> first_non_finite(const T& x) {
  std::string path;
  if (detail::find_non_finite(x, path)) return path;
  return std::nullopt;
}

}  // namespace zc_core::json
