/*
 * Checks the limits and the JSON form of the live summary prompt and of the summary tuning
 * numbers. The two table tests apply one change to a default object and compare the message of its
 * `validate`, where an empty text means that the object is valid. The JSON tests read text
 * directly into the types, which is stricter about repeated keys than going through a generic
 * value first. Where a case breaks two rules at once, it fixes which message comes first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config_test_support.hpp"
#include "zc_core/config/summary.hpp"
#include "zc_core/error.hpp"
#include "zc_core/json.hpp"

namespace {

using config_test::check_message;

using zc_core::config::FocusPoint;
using zc_core::config::LiveSummary;
using zc_core::config::SummaryTuning;
using zc_core::json::from_value;
using zc_core::json::parse;
using zc_core::json::read;
using zc_core::json::ReadError;
using zc_core::json::RepeatedKeys;
using zc_core::json::to_compact;
using zc_core::json::to_value;


// Counts copies of the piece, not bytes: `repeat("語", 80)` is 80 characters but 240 bytes in
// UTF-8. The limit tests rely on that difference.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The items are short and all different ("item 0", "item 1", ...), so a list from here can break a
// limit on the count but not the rules on length or repetition.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("item " + std::to_string(i));
  return out;
}

// One message stands for every heading rule: count, length, repetition, blank text, outer white
// space, line breaks and the reserved word `alert`. A failing case should therefore break just one
// of them, or the test cannot tell which rule fired.
constexpr const char* kHeadings = "Use up to 10 unique summary headings of at most 80 characters";
// The limit counts characters and allows line breaks, unlike headings. The longest valid case is
// one space, 999 pairs of é and a line feed, and an x: 1 + 1998 + 1 = 2000 characters, though 2999
// bytes.
constexpr const char* kInstructions = "Summary instructions are limited to 2000 characters";
// Terms are treated more loosely than headings: repeated terms and the word `alert` pass, but a
// blank term is refused.
constexpr const char* kGlossary = "Use up to 60 glossary terms of at most 80 characters";
// Also reported for things the text does not mention: an empty description, one of more than 200
// characters, or an empty keyword.
constexpr const char* kFocus = "Use up to 12 focus points with up to 10 keywords each";

TEST(LiveSummaryCheck, TableOfPrompts) {
  struct Case {
    const char* name;
    std::function<void(LiveSummary&)> change;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"default", [](LiveSummary&) {}, ""},
      {"ten headings", [](LiveSummary& p) { p.sections = numbered(10); }, ""},
      {"eleven headings", [](LiveSummary& p) { p.sections = numbered(11); }, kHeadings},
      {"heading of 80", [](LiveSummary& p) { p.sections = {repeat("a", 80)}; }, ""},
      {"heading of 81", [](LiveSummary& p) { p.sections = {repeat("a", 81)}; }, kHeadings},
      {"80 three-byte characters", [](LiveSummary& p) { p.sections = {repeat("語", 80)}; }, ""},
      {"alert", [](LiveSummary& p) { p.sections = {"alert"}; }, kHeadings},
      {"Alert",
       [](LiveSummary& p) {
         // Only the exact lower-case `alert` is reserved; another case or a longer word is an
         // ordinary heading.
         p.sections = {"Alert", "alerts"};
       },
       ""},
      {"case differs",
       [](LiveSummary& p) {
         // Headings are compared with their case, so these two count as different.
         p.sections = {"Risks", "risks"};
       },
       ""},
      {"same twice",
       [](LiveSummary& p) {
         p.sections = {"Risks", "Risks"};
       },
       kHeadings},
      {"inner tab", [](LiveSummary& p) { p.sections = {"Next\tsteps"}; }, ""},
      {"inner line feed", [](LiveSummary& p) { p.sections = {"Next\nsteps"}; }, kHeadings},
      {"inner carriage return", [](LiveSummary& p) { p.sections = {"Next\rsteps"}; }, kHeadings},
      {"ends with no-break space", [](LiveSummary& p) { p.sections = {"Risks\u00A0"}; }, kHeadings},
      {"begins with ideographic space", [](LiveSummary& p) { p.sections = {"\u3000Risks"}; },
       kHeadings},
      {"empty heading", [](LiveSummary& p) { p.sections = {""}; }, kHeadings},
      {"instructions of 2000 with breaks",
       [](LiveSummary& p) { p.instructions = " " + repeat("é\n", 999) + "x"; }, ""},
      {"instructions of 2001", [](LiveSummary& p) { p.instructions = repeat("x", 2001); },
       kInstructions},
      {"60 terms", [](LiveSummary& p) { p.glossary = numbered(60); }, ""},
      {"61 terms", [](LiveSummary& p) { p.glossary = numbered(61); }, kGlossary},
      {"repeated term and alert",
       [](LiveSummary& p) {
         p.glossary = {"alert", "x", "x"};
       },
       ""},
      {"blank term", [](LiveSummary& p) { p.glossary = {" "}; }, kGlossary},
      {"12 points of 10 keywords",
       [](LiveSummary& p) {
         // Both limits are reached together. The twelve points are identical, so focus points,
         // unlike headings, need not be unique.
         p.focus.assign(12, FocusPoint{"Budget", numbered(10)});
       },
       ""},
      {"13 points",
       [](LiveSummary& p) {
         p.focus.assign(13, FocusPoint{"Budget", {}});
       },
       kFocus},
      {"11 keywords",
       [](LiveSummary& p) {
         p.focus = {FocusPoint{"Budget", numbered(11)}};
       },
       kFocus},
      {"empty description",
       [](LiveSummary& p) {
         p.focus = {FocusPoint{"", {}}};
       },
       kFocus},
      {"description of 200",
       [](LiveSummary& p) {
         p.focus = {FocusPoint{repeat("d", 200), {}}};
       },
       ""},
      {"description of 201",
       [](LiveSummary& p) {
         p.focus = {FocusPoint{repeat("d", 201), {}}};
       },
       kFocus},
      {"empty keyword",
       [](LiveSummary& p) {
         p.focus = {FocusPoint{"Budget", {""}}};
       },
       kFocus},
      {"headings before instructions",
       [](LiveSummary& p) {
         // Two rules are broken. Together with the next case this fixes the order of the checks:
         // headings, then instructions, then glossary.
         p.sections = numbered(11);
         p.instructions = repeat("x", 2001);
       },
       kHeadings},
      {"instructions before glossary",
       [](LiveSummary& p) {
         p.instructions = repeat("x", 2001);
         p.glossary = numbered(61);
       },
       kInstructions},
  };
  for (const auto& c : cases) {
    LiveSummary p;
    c.change(p);
    EXPECT_EQ(check_message(p), c.message) << c.name;
  }
}

TEST(LiveSummaryJson, CompactAndValueForms) {
  LiveSummary p;
  // Empty fields are written too, in the order sections, instructions, glossary, focus.
  EXPECT_EQ(to_compact(p), R"({"sections":[],"instructions":"","glossary":[],"focus":[]})");
  p = read<LiveSummary>(R"({"sections":["Risks"],"unknown":1})");
  EXPECT_EQ(p.sections, std::vector<std::string>{"Risks"});
  EXPECT_EQ(to_compact(p), R"({"sections":["Risks"],"instructions":"","glossary":[],"focus":[]})");
  // The outer spaces and the repeated keyword must survive writing and reading unchanged; nothing
  // is trimmed or merged on the way.
  p.focus = {FocusPoint{" Budget ", {"cost", "cost"}}};
  // The generic value sorts its keys by name, so `focus` comes first here, while the compact text
  // keeps the order of the fields.
  EXPECT_EQ(to_value(p).dump(),
            R"({"focus":[{"description":" Budget ","keywords":["cost","cost"]}],"glossary":[],)"
            R"("instructions":"","sections":["Risks"]})");
  EXPECT_EQ(read<LiveSummary>(to_compact(p)), p);
}

TEST(LiveSummaryJson, ReadingRules) {
  // `keywords` may be missing and reads as an empty list, whereas a missing `description` is an
  // error, as the first failure below shows.
  EXPECT_EQ(read<FocusPoint>(R"({"description":"d","x":[]})"), (FocusPoint{"d", {}}));
  const std::vector<std::pair<const char*, const char*>> failures = {
      {R"({"focus":[{"keywords":[]}]})", "focus[0]: missing field `description`"},
      {R"({"sections":null})", "sections: invalid type: null, expected an array"},
      {R"({"instructions":3})", "instructions: invalid type: integer, expected a string"},
      {R"({"glossary":["a",1]})", "glossary[1]: invalid type: integer, expected a string"},
      {R"({"sections":[],"sections":[]})", "duplicate field `sections`"},
  };
  for (const auto& [text, message] : failures) {
    try {
      read<LiveSummary>(text);
      // Reached only if the bad text was accepted; without this line such a case would pass
      // unnoticed.
      ADD_FAILURE() << text;
    } catch (const ReadError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // Parsed first into a generic value, the last occurrence wins.
  const auto p = from_value<LiveSummary>(
      parse(R"({"sections":["a"],"sections":["b"]})", RepeatedKeys::kLastWins));
  EXPECT_EQ(p.sections, std::vector<std::string>{"b"});
}

TEST(SummaryTuningCheck, TableOfValues) {
  const std::string kIntervals = "summary_tuning intervals and timeout must be 1–86400 seconds";
  const std::string kBatch = "summary_tuning batch_segments and trigger_words must be positive";
  const std::string kTokens =
      "summary_tuning.response_tokens and alert_cooldown_ms must be positive";
  struct Case {
    std::function<void(SummaryTuning&)> change;
    std::string message;
  };
  // The range ends are inclusive: 86400 seconds pass and 86401 fail. The two context counts may be
  // zero, unlike the batch size, trigger words, cooldown and response tokens. The last case breaks
  // two rules and must report the intervals first.
  const std::vector<Case> cases = {
      {[](SummaryTuning&) {}, ""},
      {[](SummaryTuning& t) { t.interval_secs = 0; }, kIntervals},
      {[](SummaryTuning& t) { t.interval_secs = 86400; }, ""},
      {[](SummaryTuning& t) { t.configured_interval_secs = 86401; }, kIntervals},
      {[](SummaryTuning& t) { t.focus_interval_secs = 0; }, kIntervals},
      {[](SummaryTuning& t) { t.configured_timeout_secs = 0; }, kIntervals},
      {[](SummaryTuning& t) { t.trigger_words = 0; }, kBatch},
      {[](SummaryTuning& t) { t.batch_segments = 0; }, kBatch},
      {[](SummaryTuning& t) { t.alert_cooldown_ms = 0; }, kTokens},
      {[](SummaryTuning& t) { t.response_tokens = 0; }, kTokens},
      {[](SummaryTuning& t) { t.context_segments = t.context_points = 0; }, ""},
      {[](SummaryTuning& t) { t.response_tokens = 0, t.interval_secs = 0; }, kIntervals},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SummaryTuning t;
    cases[i].change(t);
    EXPECT_EQ(check_message(t), cases[i].message) << "case " << i;
  }
}

TEST(SummaryTuningJson, StrictKeysAndIntegerWidths) {
  // A key that is missing keeps its default, so the result equals a default object with this one
  // field changed.
  const auto t = read<SummaryTuning>(R"({"trigger_words":9})");
  SummaryTuning expected;
  expected.trigger_words = 9;
  EXPECT_EQ(t, expected);
  // 2^32 - 1 is the largest value the field takes; the next integer, 4294967296, is among the
  // refused texts below.
  EXPECT_EQ(read<SummaryTuning>(R"({"response_tokens":4294967295})").response_tokens, 4294967295u);
  // The notation counts, not just the value: 4.5e1 equals 45 but is written as a float and is
  // refused, as is the number in quotes.
  for (const char* bad :
       {R"({"interval_secs":-1})", R"({"interval_secs":45.5})", R"({"interval_secs":"45"})",
        R"({"interval_secs":4.5e1})", R"({"response_tokens":4294967296})", R"({"extra":1})"}) {
    EXPECT_THROW(read<SummaryTuning>(bad), ReadError) << bad;
  }
  // Looks only at the message. That this text throws at all is already required by the loop above.
  try {
    read<SummaryTuning>(R"({"extra":1})");
  } catch (const ReadError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown field `extra`, expected one of `interval_secs`"),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find("`response_tokens`"), std::string::npos);
  }
}

}  // namespace
