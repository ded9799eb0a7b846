#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "zc_core/json/parse.hpp"

namespace zc_core::json {

namespace {

using Members = Value::object_t;

// The members as the plain list they are kept in (ordered_map hides indexing and plain appending
// behind its lookups by key).
Members::Container& list_of(Members& members) {
  return static_cast<Members::Container&>(members);
}

// Finds the members of one object by key: a linear scan while the object is small, a table of
// positions once it has grown past kLinearScan members, so that an object of many thousand keys
// still reads in linear time.
class KeyIndex {
 public:
  Value* find(Members& members, const std::string& key) {
    auto& list = list_of(members);
    if (list.size() < kLinearScan) {
      for (auto& m : list)
        if (m.first == key) return &m.second;
      return nullptr;
    }
    for (std::size_t i = positions_.size(); i < list.size(); ++i)
      positions_.emplace(list[i].first, i);
    const auto it = positions_.find(key);
    return it == positions_.end() ? nullptr : &list[it->second].second;
  }

 private:
  static constexpr std::size_t kLinearScan = 16;
  std::unordered_map<std::string, std::size_t> positions_;  // filled up to members.size()
};

// Appends a member without looking for an earlier one of the same key (ordered_map's own insertion
// would) and returns its value.
Value& append(Members& members, std::string key, Value value) {
  auto& list = list_of(members);
  list.emplace_back(std::move(key), std::move(value));
  return list.back().second;
}

// The syntax error at `position`, which counts the characters read up to and including the one at
// fault.
ReadError syntax_error(std::string_view text, std::size_t position, const std::string& what) {
  position = std::min(position, text.size());
  const auto prefix = text.substr(0, position);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
  const auto last_break = prefix.rfind('\n');
  const std::size_t column =
      last_break == std::string_view::npos ? position : position - last_break - 1;
  return ReadError::syntax(line, column, what);
}

// The offset of the bracket that opens level kMaxDepth + 1, brackets inside strings left out; the
// text's size when there is none. Only called once the parser has reached that level, so the text
// before it is well-formed.
std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// Builds an ordered value from the parser's events, applies the rule for repeated keys and bounds
// the nesting. nlohmann's parser itself keeps no recursion (it tracks the nesting in a list), so
// the bound holds before anything recurses. Its own DOM builder keeps the last value silently and
// its syntax messages quote the input; this one keeps the position and the kind of error only.
class DomBuilder : public nlohmann::json_sax<Value> {
 public:
  DomBuilder(std::string_view text, RepeatedKeys keys) : text_(text), keys_(keys) {}

  Value result;

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return put(Value(nullptr)); }

  bool start_object(std::size_t) override { return enter(Value::object()); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    auto& members = f.value->get_ref<Members&>();
    if (keys_ == RepeatedKeys::kLastWins) {
      if (Value* earlier = f.index.find(members, k)) {
        f.pending = earlier;
        return true;
      }
    }
    f.pending = &append(members, std::move(k), Value());
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return enter(Value::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    throw syntax_error(text_, position, describe(ex));
  }

 private:
  struct Frame {
    Value* value;
    Value* pending = nullptr;  // where the current member's value goes (objects)
    KeyIndex index{};          // the members seen so far (objects, kLastWins)
  };

  bool enter(Value v) {
    if (stack_.size() >= kMaxDepth)
      throw NestingTooDeep(
          syntax_error(text_, too_deep_at(text_) + 1,
                       "nesting deeper than " + std::to_string(kMaxDepth) + " levels"));
    stack_.push_back(Frame{open(std::move(v))});
    return true;
  }

  Value* open(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    *f.pending = std::move(v);
    return f.pending;
  }
  bool put(Value v) {
    open(std::move(v));
    return true;
  }

  // The parser's description of the kind of error, without the input that it quotes ("last read:
  // '...'", the digits of a number too large).
  static std::string describe(const nlohmann::detail::exception& ex) {
    if (ex.id == 406) return "number overflow";
    std::string s = ex.what();
    if (auto dash = s.find(" - "); dash != std::string::npos) {
      s = s.substr(dash + 3);
    } else if (auto colon = s.find(": "); colon != std::string::npos) {
      s = s.substr(colon + 2);
    }
    if (auto quoted = s.find("; last read: "); quoted != std::string::npos) s.resize(quoted);
    return s;
  }

  std::string_view text_;
  RepeatedKeys keys_;
  std::vector<Frame> stack_;
};

}  // namespace

Value parse(std::string_view text, RepeatedKeys keys) {
  DomBuilder builder(text, keys);
  nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder,
                                    nlohmann::detail::input_format_t::json, true, false);
  return std::move(builder.result);
}

Value last_wins(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(last_wins(item));
    return out;
  }
  if (!v.is_object()) return v;
  Value out = Value::object();
  auto& members = out.get_ref<Members&>();
  KeyIndex index;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (Value* earlier = index.find(members, it.key()))
      *earlier = last_wins(it.value());
    else
      append(members, it.key(), last_wins(it.value()));
  }
  return out;
}

const char* kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer";
    case Value::value_t::number_float:
      return "float";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace zc_core::json
