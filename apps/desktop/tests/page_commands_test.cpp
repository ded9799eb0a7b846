// The window reaches every command: each row of the command table is named in a script of the
// page that the program embeds, as an argument of a call (invoke('name', …), or a view's helper
// such as run('name', …)).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harkwell_desktop/main/command_table.hpp"
#include "harkwell_desktop/shell/assets.hpp"

namespace harkwell_desktop::page_commands_testing {
namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// Reads one script as JavaScript separates it: comments, strings, template literals (with their
// substitutions read as code), regular expressions and brackets. Collects the plain literals that
// stand directly after "(" or "," inside parentheses: the arguments of a call.
class ArgumentScan {
 public:
  explicit ArgumentScan(std::string_view s) : s_(s) {}

  std::set<std::string> run() {
    code(false);
    return std::move(found_);
  }

 private:
  enum class Prev { start, punct, word, value };

  // Code up to the end, or up to the "}" that closes a template substitution.
  void code(bool in_substitution) {
    std::vector<char> brackets;
    Prev prev = Prev::start;
    char prev_punct = 0;
    std::string prev_word;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        const auto end = s_.find('\n', i_);
        i_ = end == std::string_view::npos ? s_.size() : end;
      } else if (s_.substr(i_, 2) == "/*") {
        const auto end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else if (c == '\'' || c == '"' || c == '`') {
        const bool argument = !brackets.empty() && brackets.back() == '(' && prev == Prev::punct &&
                              (prev_punct == '(' || prev_punct == ',');
        std::string text;
        const bool plain = c == '`' ? template_literal(text) : quoted(c, text);
        if (argument && plain) found_.insert(std::move(text));
        prev = Prev::value;
      } else if (c == '/' && regex_may_start(prev, prev_punct, prev_word)) {
        regex();
        prev = Prev::value;
      } else if (word_char(c)) {
        const std::size_t from = i_;
        while (i_ < s_.size() && word_char(s_[i_])) ++i_;
        prev_word = std::string(s_.substr(from, i_ - from));
        prev = Prev::word;
      } else {
        ++i_;
        if (c == '(' || c == '[' || c == '{') {
          brackets.push_back(c);
        } else if (c == ')' || c == ']' || c == '}') {
          if (brackets.empty()) {
            if (c == '}' && in_substitution) return;
          } else {
            brackets.pop_back();
          }
        }
        prev = Prev::punct;
        prev_punct = c;
      }
    }
  }

  // A string in `quote`s from s_[i_]; its raw text (escapes kept as written).
  bool quoted(char quote, std::string& text) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) text += s_[i_++];
      text += s_[i_++];
    }
    ++i_;
    return true;
  }

  // A template literal from s_[i_]; plain when it has no substitution.
  bool template_literal(std::string& text) {
    ++i_;
    bool plain = true;
    while (i_ < s_.size() && s_[i_] != '`') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        text += s_[i_++];
        text += s_[i_++];
      } else if (s_.substr(i_, 2) == "${") {
        plain = false;
        i_ += 2;
        code(true);
      } else {
        text += s_[i_++];
      }
    }
    ++i_;
    return plain;
  }

  static bool regex_may_start(Prev prev, char punct, const std::string& word) {
    if (prev == Prev::start) return true;
    if (prev == Prev::punct) return punct != ')' && punct != ']' && punct != '}';
    if (prev == Prev::word) {
      static const std::set<std::string> kBefore = {"return", "typeof", "case",  "do",   "else",
                                                    "in",     "of",     "new",   "void", "throw",
                                                    "yield",  "await",  "delete"};
      return kBefore.count(word) > 0;
    }
    return false;
  }

  void regex() {
    ++i_;
    bool in_class = false;
    while (i_ < s_.size() && s_[i_] != '\n') {
      const char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else if (c == '/' && !in_class) {
        break;
      }
    }
    while (i_ < s_.size() && word_char(s_[i_])) ++i_;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::set<std::string> found_;
};

std::set<std::string> call_arguments(std::string_view script) {
  return ArgumentScan(script).run();
}

std::string listing(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

TEST(PageCommands, CallArgumentsAreReadAsJavaScriptSeparatesThem) {
  const std::pair<std::string_view, std::set<std::string>> cases[] = {
      {"invoke('voices')", {"voices"}},
      {"await invoke(\"voices\", { id })", {"voices"}},
      {"invoke(`voices`)", {"voices"}},
      {"control(entry, 'stop_session', {})", {"stop_session"}},
      {"load('report', 'report', (r) => r)", {"report"}},
      // Commented out, in an object, a list or a comparison: not a call of the command.
      {"// invoke('voices')\n/* run('delete_voice') */", {}},
      {"h('p', { role: 'status' })", {"p"}},
      {"const TABS = [['transcript', 'Transcript']];", {}},
      {"if (event.type === 'status') go();", {}},
      // A regular expression's quote or bracket opens nothing; a division is no expression.
      {"s.split(/['\"(]/); invoke('voices')", {"voices"}},
      {"const r = x.match(/[/']/g); invoke('voices')", {"voices"}},
      {"const half = a / b; run('voices', half / 2)", {"voices"}},
      {"return /'/.test(s) && invoke('voices')", {"voices"}},
      // Substitutions are code; a template with one is not a command's name.
      {"`${await invoke('voices')}`", {"voices"}},
      {"invoke(`delete_${kind}`)", {}},
      // Quotes and comment marks inside strings are text.
      {"t('it\\'s', '// no comment'); invoke('voices')", {"it\\'s", "// no comment", "voices"}},
  };
  for (const auto& [script, want] : cases) EXPECT_EQ(call_arguments(script), want) << script;
}

TEST(PageCommands, EveryCommandIsCalledFromThePage) {
  std::set<std::string> called;
  std::size_t scripts = 0;
  for (const auto& file : assets::all()) {
    if (!file.path.ends_with(".js")) continue;
    ++scripts;
    const std::string_view text(reinterpret_cast<const char*>(file.data.data()), file.data.size());
    called.merge(call_arguments(text));
  }
  ASSERT_GT(scripts, 0u) << "the program embeds no page scripts";

  std::vector<std::string> uncalled;
  for (const auto& row : main::command_table())
    if (called.count(std::string(row.name)) == 0) uncalled.emplace_back(row.name);
  EXPECT_TRUE(uncalled.empty()) << "no control of the page calls these commands:"
                                << listing(uncalled);
}

}  // namespace
}  // namespace harkwell_desktop::page_commands_testing
