// Voice names: white space of any script folded, the 80-character limit counted in characters.
#include <gtest/gtest.h>

#include "zc_engine/speakers/clean_name.hpp"

namespace zc_engine::speakers {
namespace {

// Turns a refusal into text, so that accepted and refused names share one expected column.
std::string cleaned(const std::string& name) {
  try {
    return clean_name(name);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Repeats the whole string, so a character of several bytes stays intact: 80 times a two-byte
// letter is 160 bytes but 80 characters.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanName, Cases) {
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
  };
  // In the folding case the input has 1 + 40 + 3 + 39 + 1 = 84 characters and would be refused if
  // counted as typed. Folded, it has 40 + 1 + 39 = 80 and just fits. The ill-formed case ends in a
  // lead byte without its second byte.
  const std::vector<Case> cases = {
      {"plain", "Ada", "Ada"},
      {"outer and repeated spaces", "  Ada   Lovelace  ", "Ada Lovelace"},
      {"tabs, line breaks, no-break and ideographic spaces",
       "\tAda\n\u00a0Byron\u3000Lovelace\u2029", "Ada Byron Lovelace"},
      {"letters that are not spaces stay", "Zo\u00eb \u674e", "Zo\u00eb \u674e"},
      {"80 characters of two bytes each", repeat("\u00e9", 80), repeat("\u00e9", 80)},
      {"81 characters", repeat("\u00e9", 81), "error: Names are limited to 80 characters"},
      {"80 counted after folding", " " + repeat("a", 40) + "   " + repeat("b", 39) + " ",
       repeat("a", 40) + " " + repeat("b", 39)},
      {"empty", "", "error: Enter a name"},
      {"only white space", " \t\u3000\n", "error: Enter a name"},
      {"ill-formed UTF-8", "Ada\xc3", "error: Enter a valid name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleaned(c.input), c.expected);
  }
}

}  // namespace
}  // namespace zc_engine::speakers
