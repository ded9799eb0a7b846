#include <algorithm>
#include <unordered_set>
#include <vector>

#include "zc_core/json/parse.hpp"

namespace zc_core::json {

namespace {

// Builds an ordered value from the parser's events and enforces the rule for repeated keys.
// nlohmann's own DOM builder keeps the last value silently and its syntax messages quote the input;
// this one keeps the position and the kind of error only.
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

  bool start_object(std::size_t) override {
    stack_.push_back(Frame{open(Value::object())});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (contains(f, k)) {
      if (keys_ == RepeatedKeys::kRefuse) throw ReadError(path(), "duplicate field `" + k + "`");
    } else if (!f.keys.empty()) {
      f.keys.insert(k);
    } else if (f.value->size() >= kLinearScan) {
      for (auto it = f.value->begin(); it != f.value->end(); ++it) f.keys.insert(it.key());
      f.keys.insert(k);
    }
    // A repeated key keeps its first position and takes the last value.
    f.pending = &(*f.value)[k];
    f.key = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{open(Value::array())});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    position = std::min(position, text_.size());
    const auto prefix = text_.substr(0, position);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
    const auto last_break = prefix.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? position : position - last_break - 1;
    throw ReadError("", "syntax error at line " + std::to_string(line) + ", column " +
                            std::to_string(column) + ": " + describe(ex.what()));
  }

 private:
  static constexpr std::size_t kLinearScan = 16;

  struct Frame {
    Value* value;
    std::string key{};                      // the current member's key (objects)
    Value* pending = nullptr;               // where the current member's value goes
    std::unordered_set<std::string> keys{};  // filled once an object grows past kLinearScan
  };

  static bool contains(const Frame& f, const std::string& k) {
    if (!f.keys.empty()) return f.keys.count(k) != 0;
    for (auto it = f.value->begin(); it != f.value->end(); ++it)
      if (it.key() == k) return true;
    return false;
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

  // The dotted path of the innermost object, for a repeated key.
  std::string path() const {
    std::string out;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      if (f.value->is_array()) {
        out += '[' + std::to_string(f.value->size() - 1) + ']';
      } else {
        if (!out.empty()) out += '.';
        out += f.key;
      }
    }
    return out;
  }

  // The parser's description without the input that it quotes ("last read: '...'").
  static std::string describe(const std::string& what) {
    std::string s = what;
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
