#pragma once
// The JSON forms of the system's records, declared once per record and derived for every form:
//   compact form  - one pass appended to a text buffer, members in declaration order;
//   value form    - a generic nlohmann::json (members in ascending key order);
//   document form - a generic ordered value in declaration order, printed pretty for config.json.
// Reading is lenient about keys (unknown ones are ignored unless a record refuses them) and strict
// about types; every record also reads from an array of its fields in declaration order.
//
// A record declares its fields:
//   struct Evidence {
//     std::string event_id; std::int64_t start_ms = 0; std::int64_t end_ms = 0;
//     static constexpr auto json_fields() {
//       using zc_core::json::field;
//       return std::tuple{field("event_id", &Evidence::event_id), field("start_ms", ...), ...};
//     }
//   };
// and may set `static constexpr bool json_all_default = true` (every key optional, missing keys keep
// the default-constructed value) or `json_deny_unknown = true` (keys it does not define fail).
// A record whose missing keys take other values than its default-constructed ones (a settings
// section whose built-in default differs from what a hand-written object lacks) gives
// `static T json_blank()`: every object or array read starts from that value.
// Field options: .dflt() (missing keeps the default), .omit_none() (an absent optional is left
// out, not written as null), .omit_empty() (an empty text or list is left out), .or_alias("old")
// (a second name accepted on reading; both present count as one key given twice).
// Enumerations without data specialise EnumNames; std::variant of records tagged inside the object
// specialises TagKey and gives each alternative a `static constexpr std::string_view json_tag`.
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zc_core/json/error.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/json/writer.hpp"

namespace zc_core::json {

// ---- field declarations ----------------------------------------------------------------------

enum class Presence {
  kRequired,  // a missing key fails the read
  kOptional,  // std::optional: a missing key or null is absent; in the array form it must be there
  kDefault,   // a missing key (or a left-off trailing array element) keeps the default value
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class C, class M>
struct Field {
  using Record = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  Presence presence;
  bool omit_if_none = false;  // write nothing (not null) when the optional value is absent
  bool omit_if_empty = false;  // write nothing when the text or list is empty
  std::string_view alias{};   // a second name accepted on reading; both present is a repeated key

  constexpr Field dflt() const {
    Field f = *this;
    f.presence = Presence::kDefault;
    return f;
  }
  constexpr Field omit_none() const {
    static_assert(IsOptional<M>::value, "only optional fields can be left out");
    Field f = *this;
    f.omit_if_none = true;
    return f;
  }
  constexpr Field omit_empty() const {
    static_assert(requires(const M& m) { m.empty(); }, "only texts and lists can be left out");
    Field f = *this;
    f.omit_if_empty = true;
    return f;
  }
  constexpr Field or_alias(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{name, member,
                     IsOptional<M>::value ? Presence::kOptional : Presence::kRequired};
}

template <class T>
concept Record = requires { T::json_fields(); };

// Specialise for an enumeration without data:
//   template <> struct EnumNames<SummaryMode> {
//     static constexpr std::array<std::pair<SummaryMode, std::string_view>, 3> names{...};
//   };
template <class T>
struct EnumNames;
template <class T>
concept NamedEnum = std::is_enum_v<T> && requires { EnumNames<T>::names; };

// Specialise for a std::variant of records tagged inside the object:
//   template <> struct TagKey<SourceSpec> { static constexpr std::string_view key = "kind"; };
template <class T>
struct TagKey;
template <class T>
concept TaggedVariant = requires { TagKey<T>::key; };

template <class T>
struct Codec;  // read(value, path, out), compact(out, x), tree<J>(x), expected()

// ---- messages ----------------------------------------------------------------------------------

std::string invalid_type(const Value& v, std::string_view expected);
std::string out_of_range(std::string_view expected);
std::string unknown_variant(std::string_view value, const std::string_view* names,
                            std::size_t count);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, const std::string_view* names, std::size_t count);
std::string invalid_length(std::size_t got, std::size_t min, std::size_t max);

// ---- scalars -----------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static void read(const Value& v, const Path& at, bool& out) {
    if (!v.is_boolean()) fail(at, invalid_type(v, expected()));
    out = v.get<bool>();
  }
  static void compact(std::string& out, bool x) { out += x ? "true" : "false"; }
  template <class J>
  static J tree(bool x) {
    return J(x);
  }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static void read(const Value& v, const Path& at, std::string& out) {
    if (!v.is_string()) fail(at, invalid_type(v, expected()));
    out = v.get_ref<const std::string&>();
  }
  static void compact(std::string& out, const std::string& x) { append_string(out, x); }
  template <class J>
  static J tree(const std::string& x) {
    return J(x);
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static std::string expected() {
    return std::string(std::is_signed_v<T> ? "a signed " : "an unsigned ") +
           std::to_string(sizeof(T) * 8) + "-bit integer";
  }
  static void read(const Value& v, const Path& at, T& out) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (!std::in_range<T>(u)) fail(at, out_of_range(expected()));
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      const auto s = v.get<std::int64_t>();
      if (!std::in_range<T>(s)) fail(at, out_of_range(expected()));
      out = static_cast<T>(s);
    } else {
      fail(at, invalid_type(v, expected()));
    }
  }
  static void compact(std::string& out, T x) {
    if constexpr (std::is_signed_v<T>)
      append_int(out, x);
    else
      append_uint(out, x);
  }
  template <class J>
  static J tree(T x) {
    return J(x);
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Codec<T> {
  static std::string expected() { return sizeof(T) == 4 ? "a 32-bit float" : "a number"; }
  static void read(const Value& v, const Path& at, T& out) {
    if (!v.is_number()) fail(at, invalid_type(v, expected()));
    const double d = v.get<double>();
    if (!std::isfinite(d) ||
        (sizeof(T) == 4 && std::fabs(d) > double(std::numeric_limits<float>::max())))
      fail(at, out_of_range(expected()));
    out = static_cast<T>(d);
  }
  static void compact(std::string& out, T x) {
    if constexpr (sizeof(T) == 4)
      append_float(out, x);
    else
      append_double(out, x);
  }
  template <class J>
  static J tree(T x) {
    if (!std::isfinite(x)) return J(nullptr);
    if constexpr (sizeof(T) == 4)
      return J(float_to_double(x));
    else
      return J(x);
  }
};

// A generic JSON value held as is (for example a model's free-form answer). No record reads its
// keys, so a key given twice inside it counts with its last value, whichever way it was parsed.
template <>
struct Codec<Value> {
  static std::string expected() { return "any JSON value"; }
  static void read(const Value& v, const Path&, Value& out) { out = last_wins(v); }
  static void compact(std::string& out, const Value& x) { out += dump_compact(x); }
  template <class J>
  static J tree(const Value& x) {
    return J(x);
  }
};

// ---- containers --------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected() + " or null"; }
  static void read(const Value& v, const Path& at, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T inner{};
    Codec<T>::read(v, at, inner);
    out = std::move(inner);
  }
  static void compact(std::string& out, const std::optional<T>& x) {
    if (x)
      Codec<T>::compact(out, *x);
    else
      out += "null";
  }
  template <class J>
  static J tree(const std::optional<T>& x) {
    return x ? Codec<T>::template tree<J>(*x) : J(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "an array"; }
  static void read(const Value& v, const Path& at, std::vector<T>& out) {
    if (!v.is_array()) fail(at, invalid_type(v, expected()));
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      T item{};
      Codec<T>::read(v[i], at.element(i), item);
      out.push_back(std::move(item));
    }
  }
  static void compact(std::string& out, const std::vector<T>& x) {
    out += '[';
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i) out += ',';
      Codec<T>::compact(out, x[i]);
    }
    out += ']';
  }
  template <class J>
  static J tree(const std::vector<T>& x) {
    J arr = J::array();
    for (const auto& item : x) arr.push_back(Codec<T>::template tree<J>(item));
    return arr;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "an object"; }
  static void read(const Value& v, const Path& at, std::map<std::string, T>& out) {
    if (!v.is_object()) fail(at, invalid_type(v, expected()));
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (out.count(it.key())) fail(at, duplicate_field(it.key()));
      T item{};
      Codec<T>::read(it.value(), at.member(it.key()), item);
      out.emplace(it.key(), std::move(item));
    }
  }
  static void compact(std::string& out, const std::map<std::string, T>& x) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : x) {
      if (!first) out += ',';
      first = false;
      append_string(out, k);
      out += ':';
      Codec<T>::compact(out, item);
    }
    out += '}';
  }
  template <class J>
  static J tree(const std::map<std::string, T>& x) {
    J obj = J::object();
    for (const auto& [k, item] : x) obj[k] = Codec<T>::template tree<J>(item);
    return obj;
  }
};

// A fixed number of values: exactly N elements on reading.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expected() { return "an array of " + std::to_string(N) + " elements"; }
  static void read(const Value& v, const Path& at, std::array<T, N>& out) {
    if (!v.is_array()) fail(at, invalid_type(v, expected()));
    if (v.size() != N) fail(at, invalid_length(v.size(), N, N));
    for (std::size_t i = 0; i < N; ++i) Codec<T>::read(v[i], at.element(i), out[i]);
  }
  static void compact(std::string& out, const std::array<T, N>& x) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ',';
      Codec<T>::compact(out, x[i]);
    }
    out += ']';
  }
  template <class J>
  static J tree(const std::array<T, N>& x) {
    J arr = J::array();
    for (const auto& item : x) arr.push_back(Codec<T>::template tree<J>(item));
    return arr;
  }
};

// A file system path, written as its text (the native bytes, UTF-8 on the systems we run on).
template <>
struct Codec<std::filesystem::path> {
  static std::string expected() { return "a string"; }
  static void read(const Value& v, const Path& at, std::filesystem::path& out) {
    if (!v.is_string()) fail(at, invalid_type(v, expected()));
    out = v.get_ref<const std::string&>();
  }
  static void compact(std::string& out, const std::filesystem::path& x) {
    append_string(out, x.native());
  }
  template <class J>
  static J tree(const std::filesystem::path& x) {
    return J(x.native());
  }
};

// ---- enumerations without data -----------------------------------------------------------------

template <NamedEnum E>
std::string_view enum_name(E e) {
  for (const auto& [value, name] : EnumNames<E>::names)
    if (value == e) return name;
  return {};
}

template <NamedEnum E>
struct Codec<E> {
  static std::string expected() { return "a string"; }
  static void read(const Value& v, const Path& at, E& out) {
    const Value* name = &v;
    // The one-member object form {"live": null} names the value too.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
      for (const auto& [value, n] : EnumNames<E>::names) {
        if (v.begin().key() == n) {
          out = value;
          return;
        }
      }
      fail(at, unknown(v.begin().key()));
    }
    if (!name->is_string()) fail(at, invalid_type(v, "a string"));
    const auto& text = name->get_ref<const std::string&>();
    for (const auto& [value, n] : EnumNames<E>::names) {
      if (text == n) {
        out = value;
        return;
      }
    }
    fail(at, unknown(text));
  }
  static void compact(std::string& out, E x) { append_string(out, enum_name(x)); }
  template <class J>
  static J tree(E x) {
    return J(std::string(enum_name(x)));
  }

 private:
  static std::string unknown(std::string_view text) {
    constexpr auto& table = EnumNames<E>::names;
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(table)>>> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = table[i].second;
    return unknown_variant(text, names.data(), names.size());
  }
};

// ---- records -----------------------------------------------------------------------------------

namespace detail {

template <class T>
constexpr bool all_default() {
  if constexpr (requires { T::json_all_default; })
    return T::json_all_default;
  else
    return false;
}
template <class T>
constexpr bool deny_unknown() {
  if constexpr (requires { T::json_deny_unknown; })
    return T::json_deny_unknown;
  else
    return false;
}

template <class T>
void start_blank(T& out) {
  if constexpr (requires { T::json_blank(); }) out = T::json_blank();
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::json_fields())>;
}

template <class T, class F>
constexpr Presence presence_of(const F& f) {
  return all_default<T>() ? Presence::kDefault : f.presence;
}

template <class T, class Fn>
constexpr void for_each_field(Fn&& fn) {
  constexpr auto fields = T::json_fields();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)), ...);
  }(std::make_index_sequence<field_count<T>()>{});
}

// The fewest array elements a record takes: every trailing field with a default may be left off.
template <class T>
constexpr std::size_t min_array_length() {
  std::size_t min = 0;
  for_each_field<T>([&](auto index, const auto& f) {
    if (presence_of<T>(f) != Presence::kDefault) min = index + 1;
  });
  return min;
}

template <class T>
constexpr auto field_names() {
  std::array<std::string_view, field_count<T>()> names{};
  for_each_field<T>([&](auto index, const auto& f) { names[index] = f.name; });
  return names;
}

template <class F, class T>
void read_member(const F& f, const Value& v, const Path& at, T& out) {
  using M = typename F::Member;
  Codec<M>::read(v, at, out.*(f.member));
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static std::string expected() { return "an object"; }

  static void read(const Value& v, const Path& at, T& out) {
    if (v.is_object()) {
      detail::start_blank(out);
      read_object(v, at, out, {});
    } else if (v.is_array()) {
      detail::start_blank(out);
      read_array(v, at, out, 0);
    } else {
      fail(at, invalid_type(v, expected()));
    }
  }

  // Reads the members of `v`; `skip` names one key that belongs to the enclosing tagged variant.
  static void read_object(const Value& v, const Path& at, T& out, std::string_view skip) {
    constexpr std::size_t n = detail::field_count<T>();
    std::array<bool, n> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (!skip.empty() && key == skip) continue;
      bool matched = false;
      detail::for_each_field<T>([&](auto index, const auto& f) {
        if (matched || (key != f.name && (f.alias.empty() || key != f.alias))) return;
        matched = true;
        if (seen[index]) fail(at, duplicate_field(f.name));
        seen[index] = true;
        detail::read_member(f, it.value(), at.member(key), out);
      });
      if (!matched && detail::deny_unknown<T>()) {
        static constexpr auto names = detail::field_names<T>();
        fail(at, unknown_field(key, names.data(), names.size()));
      }
    }
    detail::for_each_field<T>([&](auto index, const auto& f) {
      if (seen[index]) return;
      switch (detail::presence_of<T>(f)) {
        case Presence::kRequired:
          fail(at, missing_field(f.name));
        case Presence::kOptional:
          if constexpr (IsOptional<typename std::remove_cvref_t<decltype(f)>::Member>::value)
            (out.*(f.member)).reset();
          break;
        case Presence::kDefault:
          break;
      }
    });
  }

  // Reads the fields from the array elements starting at `offset`.
  static void read_array(const Value& v, const Path& at, T& out, std::size_t offset) {
    constexpr std::size_t n = detail::field_count<T>();
    constexpr std::size_t min = detail::min_array_length<T>();
    const std::size_t got = v.size() - offset;
    if (got < min || got > n) fail(at, invalid_length(got, min, n));
    detail::for_each_field<T>([&](auto index, const auto& f) {
      if (index < got) detail::read_member(f, v[offset + index], at.element(offset + index), out);
    });
  }

  static void compact(std::string& out, const T& x) {
    out += '{';
    compact_members(out, x, true);
    out += '}';
  }

  // Appends "key":value pairs; `first` says whether no member precedes them in the object.
  static void compact_members(std::string& out, const T& x, bool first) {
    detail::for_each_field<T>([&](auto, const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      const M& member = x.*(f.member);
      if constexpr (IsOptional<M>::value)
        if (f.omit_if_none && !member) return;
      if constexpr (requires { member.empty(); })
        if (f.omit_if_empty && member.empty()) return;
      if (!first) out += ',';
      first = false;
      append_string(out, f.name);
      out += ':';
      Codec<M>::compact(out, member);
    });
  }

  template <class J>
  static J tree(const T& x) {
    J obj = J::object();
    tree_members(obj, x);
    return obj;
  }

  template <class J>
  static void tree_members(J& obj, const T& x) {
    detail::for_each_field<T>([&](auto, const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      const M& member = x.*(f.member);
      if constexpr (IsOptional<M>::value)
        if (f.omit_if_none && !member) return;
      if constexpr (requires { member.empty(); })
        if (f.omit_if_empty && member.empty()) return;
      obj[std::string(f.name)] = Codec<M>::template tree<J>(member);
    });
  }
};

// ---- enumerations with data, tagged inside the object ------------------------------------------

template <class... Alts>
  requires TaggedVariant<std::variant<Alts...>>
struct Codec<std::variant<Alts...>> {
  using V = std::variant<Alts...>;
  static constexpr std::string_view kKey = TagKey<V>::key;
  static constexpr std::array<std::string_view, sizeof...(Alts)> kTags{Alts::json_tag...};

  static std::string expected() { return "an object"; }

  // The tag may stand anywhere in the object. The variant's own fields are read after the whole
  // object, so their failures are reported at the object itself; an unknown tag at the tag.
  static void read(const Value& v, const Path& at, V& out) {
    const Value* tag = nullptr;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() != kKey) continue;
        if (tag) fail(at, duplicate_field(kKey));
        tag = &it.value();
      }
      if (!tag) fail(at, missing_field(kKey));
    } else if (v.is_array()) {
      if (v.empty()) fail(at, missing_field(kKey));
      tag = &v[0];
    } else {
      fail(at, invalid_type(v, expected()));
    }
    if (!tag->is_string()) fail(at, invalid_type(*tag, "a string"));
    const auto& name = tag->get_ref<const std::string&>();
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((found || name != kTags[I] ? void() : (found = true, read_alt<I>(v, at, out))), ...);
    }(std::index_sequence_for<Alts...>{});
    if (!found) {
      const Path tag_path = v.is_object() ? at.member(kKey) : at.element(0);
      fail(tag_path, unknown_variant(name, kTags.data(), kTags.size()));
    }
  }

  static void compact(std::string& out, const V& x) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          out += '{';
          append_string(out, kKey);
          out += ':';
          append_string(out, A::json_tag);
          Codec<A>::compact_members(out, alt, false);
          out += '}';
        },
        x);
  }

  template <class J>
  static J tree(const V& x) {
    return std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          J obj = J::object();
          obj[std::string(kKey)] = std::string(A::json_tag);
          Codec<A>::template tree_members<J>(obj, alt);
          return obj;
        },
        x);
  }

 private:
  template <std::size_t I>
  static void read_alt(const Value& v, const Path& at, V& out) {
    using A = std::variant_alternative_t<I, V>;
    A alt{};
    try {
      if (v.is_object())
        Codec<A>::read_object(v, at, alt, kKey);
      else
        Codec<A>::read_array(v, at, alt, 1);
    } catch (const ReadError& e) {
      fail(at, e.detail());
    }
    out = std::move(alt);
  }
};

// ---- entry points ------------------------------------------------------------------------------

// Reads a T from an already parsed value. Throws ReadError.
template <class T>
T from_value(const Value& v) {
  T out{};
  Codec<T>::read(v, kRoot, out);
  return out;
}

// Reads a T straight from JSON text; a key that a record reads fails when given twice in one
// object (keys that no record reads are skipped, repeated or not). Throws ReadError.
template <class T>
T read(std::string_view text) {
  return from_value<T>(parse(text, RepeatedKeys::kKeepAll));
}

// Appends the compact form of `x` to `out`.
template <class T>
void write_compact(std::string& out, const T& x) {
  Codec<T>::compact(out, x);
}

template <class T>
std::string to_compact(const T& x) {
  std::string out;
  Codec<T>::compact(out, x);
  return out;
}

// The value form: a generic value whose objects list their keys in ascending order.
template <class T>
nlohmann::json to_value(const T& x) {
  return Codec<T>::template tree<nlohmann::json>(x);
}

// The document form: a generic value in declaration order.
template <class T>
Value to_document(const T& x) {
  return Codec<T>::template tree<Value>(x);
}

// The pretty form of config.json: two-space indentation, no final line break.
template <class T>
std::string to_pretty(const T& x) {
  return dump_pretty(to_document(x));
}

}  // namespace zc_core::json
