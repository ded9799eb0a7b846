/*
 * Pins down how numbers in generated text are held against the transcript, and how bullets and
 * usage totals are built. Number tokens are extracted from a text, and the check returns the first
 * one the source does not support. Bullet checking relies on that rule: it looks up the cited
 * events in an index by id, and drops a bullet whose ids or numbers fail. Usage from several calls
 * is folded into one optional total.
 */
#include <gtest/gtest.h>

#include "zc_core/json/writer.hpp"
#include "zc_insight/numbers.hpp"
#include "zc_insight/report_parts.hpp"

namespace zc_insight {
namespace {

using Tokens = std::vector<std::string>;

TEST(Numbers, ExtractReadsAsciiDigitRunsWithInnerPointsAndCommas) {
  // A comma between digits is removed, so 1,5 becomes 15, while a point is kept only with a digit
  // on both sides. In "4.,5" neither mark joins the digits, which gives 4 and 5. Signs are
  // ignored, and full-width digits do not count as digits.
  const std::vector<std::pair<std::string, Tokens>> cases{
      {"rose 3.5% today", {"3.5"}},
      {"1,000 units", {"1000"}},
      {"1,5", {"15"}},
      {"release 2.0.1 shipped", {"2.0.1"}},
      {"it ended at 5.", {"5"}},
      {"\u22127 and -8", {"7", "8"}},
      {"12,, 3,x 4.,5", {"12", "3", "4", "5"}},
      {"\uFF11\uFF12 full-width, 名前42名", {"42"}},
      {"no numbers", {}},
      {"7", {"7"}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(numbers::extract(text), tokens) << text;
}

TEST(Numbers, CheckNamesTheFirstUnsupportedToken) {
  struct Case {
    std::string text, source;
    std::optional<std::string> unsupported;
  };
  // A source token may lose a ".0" ending, even twice, so 12 is supported by 12.0 and 12.0.0 but
  // not by 12.00. It works one way only: 12.0 is not supported by 12. Small whole numbers up to 10
  // pass without support, also when written 007, but 11 and 0.5 do not.
  const std::vector<Case> cases{
      {"a rise of 12%", "the rise was 12.0 percent", std::nullopt},
      {"a rise of 12%", "the rise was 12.0.0 percent", std::nullopt},
      {"a rise of 12%", "the rise was 120 percent", "12"},
      {"a rise of 12%", "the rise was 12.00 percent", "12"},
      {"a rise of 12.0%", "the rise was 12 percent", "12.0"},
      {"3 teams", "nothing said", std::nullopt},
      {"007 and 10 agents", "", std::nullopt},
      {"11 agents", "", "11"},
      {"1,5 million", "1.5 million", "15"},
      {"version 1.0.2", "version 1.0.2", std::nullopt},
      {"2.5 and 40", "2.5 only", "40"},
      {"0.5 of it", "", "0.5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(numbers::check(c.text, c.source), c.unsupported) << c.text << " | " << c.source;
}

zc_core::TranscriptEvent event(std::string id, std::int64_t start, std::string text) {
  zc_core::TranscriptEvent e;
  e.id = std::move(id);
  e.start_ms = start;
  e.end_ms = start + 1000;
  e.text = std::move(text);
  return e;
}

TEST(CheckedBullets, KeepsBulletsWhoseEvidenceExistsAndStatesItsNumbers) {
  const std::vector<zc_core::TranscriptEvent> events{event("e1", 1000, "Revenue grew 12.0 percent"),
                                                     event("e2", 5000, "Costs fell to 300"),
                                                     event("e3", 9000, "We hired 3 people")};
  const auto by_id = index_events(events);
  // A single unknown or non-string id drops the bullet. Numbers may come from any of the cited
  // events: the second bullet needs e2 for 300 and e1 for 12. "We hired 3 people" passes on e1,
  // which has no 3, because small numbers need no support.
  const auto bullets = zc_core::json::parse(R"([
    {"text": "  Revenue grew 12%  ", "evidence": ["e1"], "extra": 1},
    {"text": "Costs fell to 300 while revenue grew 12%", "evidence": ["e2", "e1"]},
    {"text": "Revenue grew 12%", "evidence": ["e1", "missing"]},
    {"text": "Revenue grew 12%", "evidence": []},
    {"text": "Revenue grew 12%"},
    {"text": "Costs fell to 400", "evidence": ["e2"]},
    {"text": "We hired 3 people", "evidence": ["e1"]},
    {"text": "twice", "evidence": ["e3", "e3"]},
    {"text": "   ", "evidence": ["e3"]},
    {"text": 5, "evidence": ["e3"]},
    {"text": "not a list", "evidence": "e3"},
    {"text": "id not a string", "evidence": [3]},
    "just text"
  ])");
  const nlohmann::json kept = checked_bullets(bullets, by_id);
  // Members are sorted by name, and "extra" is not carried over. Evidence keeps the order and the
  // repeats of the citation, so e2 stays before e1 and e3 appears twice.
  EXPECT_EQ(
      zc_core::json::dump_compact(kept),
      R"([{"evidence":[{"end_ms":2000,"event_id":"e1","start_ms":1000}],"text":"Revenue grew 12%"},)"
      R"({"evidence":[{"end_ms":6000,"event_id":"e2","start_ms":5000},{"end_ms":2000,"event_id":"e1","start_ms":1000}],"text":"Costs fell to 300 while revenue grew 12%"},)"
      R"({"evidence":[{"end_ms":2000,"event_id":"e1","start_ms":1000}],"text":"We hired 3 people"},)"
      R"({"evidence":[{"end_ms":10000,"event_id":"e3","start_ms":9000},{"end_ms":10000,"event_id":"e3","start_ms":9000}],"text":"twice"}])");
  // Input that is not a list gives an empty list, not an error.
  EXPECT_EQ(checked_bullets(zc_core::json::parse(R"({"text":"x"})"), by_id),
            nlohmann::json::array());
}

TEST(CombineUsage, CopiesIntoAnAbsentTotalAndKeepsTheFirstProvider) {
  std::optional<llm::Usage> total;
  combine_usage(total, std::nullopt);
  EXPECT_FALSE(total);
  combine_usage(total, llm::Usage{"openai", "gpt", 100, 20, 0.5});
  EXPECT_EQ(total, (llm::Usage{"openai", "gpt", 100, 20, 0.5}));
  // Amounts are added (100 + 1, 20 + 2, 0.5 + 0.25), but the names of the later provider and model
  // are lost. An absent usage changes nothing.
  combine_usage(total, llm::Usage{"anthropic", "claude", 1, 2, 0.25});
  combine_usage(total, std::nullopt);
  EXPECT_EQ(total, (llm::Usage{"openai", "gpt", 101, 22, 0.75}));
}

}  // namespace
}  // namespace zc_insight
