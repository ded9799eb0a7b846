/*
 * Checks the functions that turn report parts and alerts into Markdown and into the stored section
 * list, without a store or a model. Each function appends to both outputs at once, so the tests
 * pass in a string and an array and compare the two. The Markdown is the looser view, with
 * formatted times and names listed once, while the JSON keeps the values it was given. Malformed
 * fields must still give a line instead of an exception.
 */
#include <gtest/gtest.h>

#include "report_fixture.hpp"
#include "zc_insight/live/sections.hpp"
#include "zc_insight/report.hpp"

namespace zc_insight::testing {
namespace {

using nlohmann::json;

// The start is a JSON value rather than a number, so that tests can pass a negative, a float or a
// string where milliseconds belong.
json bullet_at(const std::string& text, json start) {
  return json{{"evidence", json::array({json{{"event_id", "e"}, {"start_ms", start}}})},
              {"text", text}};
}

TEST(ReportSections, AlertLabelsByLanguage) {
  // A region suffix does not matter, as es-MX and zh-CN show, and a language without labels of its
  // own, here it, gets the English ones.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"en", "Possible|Confirmed|Focus alerts"},
      {"it", "Possible|Confirmed|Focus alerts"},
      {"es-MX", "Posible|Confirmada|Alertas de enfoque"},
      {"de", "Möglicherweise|Bestätigt|Fokus-Hinweise"},
      {"fr", "Possible|Confirmée|Alertes"},
      {"ja", "可能性あり|確認済み|注目アラート"},
      {"ru", "Возможно|Подтверждено|Оповещения"},
      {"zh-CN", "疑似|已确认|关注点告警"},
      {"pt", "Possível|Confirmado|Alertas"},
  };
  for (const auto& [lang, expected] : cases) {
    const auto l = live::alert_labels(lang);
    EXPECT_EQ(
        std::string(l.tentative) + "|" + std::string(l.confirmed) + "|" + std::string(l.heading),
        expected)
        << lang;
  }
}

TEST(ReportSections, SectionLinesCarryTheTimeOfTheFirstEvidence) {
  std::string md;
  json sections = json::array();
  live::append_section(md, sections, "Empty", json::array());
  // Only the first bullet has a usable time: 3600000 ms is one hour, which adds an hour field.
  // Everything else falls back to 00:00, even the float 1500.0, which would be 00:01 if it were
  // rounded down.
  live::append_section(
      md, sections, "Times",
      json::array({bullet_at("late", 3'600'000), bullet_at("negative", -5000),
                   bullet_at("float", 1500.0), bullet_at("text", "9"),
                   json{{"text", "no evidence"}}, json{{"evidence", json::array()}}}));
  // A section without bullets still gets its heading. The last bullet has no text either and
  // leaves only the dash and the time.
  EXPECT_EQ(md,
            "## Empty\n\n\n"
            "## Times\n\n- late `[1:00:00]`\n- negative `[00:00]`\n- float `[00:00]`\n"
            "- text `[00:00]`\n- no evidence `[00:00]`\n-  `[00:00]`\n\n");
  EXPECT_EQ(sections[0], (json{{"bullets", json::array()}, {"heading", "Empty"}}));
  EXPECT_EQ(sections[1]["bullets"].size(), 6u);
}

TEST(ReportSections, AlertsShowTheirStateAndOnlyCurrentEvidence) {
  std::vector<TranscriptEvent> events{make_event("r", "e1", 61000, "budget talk")};
  // Holds only e1. An alert counts as current when its evidence can be found here, so leaving the
  // other event out is what makes it superseded.
  const auto by_id = index_events(events);
  TranscriptEvent gone = make_event("r", "gone", 5000, "superseded");
  const std::vector<zc_core::Insight> insights{
      make_insight("r", "alert:0:e1", "alert", "Budget · budget talk", {&events[0]}, "confirmed"),
      make_insight("r", "alert:0:gone", "alert", "Budget · superseded", {&gone}, "tentative"),
      make_insight("r", "alert:1:x", "alert", "Unanchored", {}, "tentative"),
      make_insight("r", "k", "decision", "Not an alert", {&events[0]}),
  };
  std::string md;
  json sections = json::array();
  live::append_alerts(md, sections, insights, by_id, "de");
  // The alert on the missing event is dropped, while the one that never had evidence stays and
  // shows 00:00. The event at 61000 ms gives 01:01.
  EXPECT_EQ(md,
            "## Fokus-Hinweise\n\n- Bestätigt · Budget · budget talk `[01:01]`\n"
            "- Möglicherweise · Unanchored `[00:00]`\n\n");
  // The translated state is part of the stored text as well, not only of the Markdown.
  EXPECT_EQ(zc_core::json::dump_compact(sections[0]["bullets"][0]),
            R"({"evidence":[{"end_ms":62000,"event_id":"e1","start_ms":61000}],)"
            R"("text":"Bestätigt · Budget · budget talk"})");

  md.clear();
  // One insight cites a missing event and the other is no alert, so nothing remains. In that case
  // no heading may be written, and the section list keeps its single entry from before.
  live::append_alerts(md, sections, {insights[1], insights[3]}, by_id, "en");
  EXPECT_EQ(md, "");
  EXPECT_EQ(sections.size(), 1u);
}

TEST(ReportSections, WritePartRendersSummaryUnavailableSectionsAndReferences) {
  ContextPhase phase;
  phase.start_ms = 90000;
  phase.revision = 3;
  ReportPart part;
  part.summary = "Kurz.";
  part.unavailable = {"d.pdf", "e.docx"};
  // The second section has a number as its heading and no bullets at all, to show that both are
  // tolerated.
  part.sections = {
      json{{"bullets", json::array({bullet_at("Punkt", -20)})}, {"heading", "Beschlüsse"}},
      json{{"heading", 7}}};
  // Three references to two documents, with b.md first and twice. The text line sorts the names
  // and lists each once; the JSON keeps all three in the given order.
  part.references = {json{{"document_id", "2"}, {"name", "b.md"}, {"page", "1"}},
                     json{{"document_id", "1"}, {"name", "a.md"}, {"page", "Intro"}},
                     json{{"document_id", "2"}, {"name", "b.md"}, {"page", "2"}}};
  std::string md;
  json sections = json::array();
  // The heading marks are chosen by the caller, so a part can sit below a phase heading. The
  // language changes only the fixed labels, so the German content stays as it is.
  write_part(md, sections, "###", part, phase, "es");
  EXPECT_EQ(md,
            "Kurz.\n\n"
            "Referencias no disponibles · d.pdf, e.docx\n\n"
            "### Beschlüsse\n\n- Punkt `[00:00]`\n\n"
            "### \n\n\n"
            "Extractos de referencia usados · a.md, b.md\n\n");
  ASSERT_EQ(sections.size(), 3u);
  // The phase's revision and start time are written into each section, the list of references
  // included.
  EXPECT_EQ(sections[0]["revision"], 3);
  EXPECT_EQ(sections[0]["start_ms"], 90000);
  // The number is kept in the JSON although the Markdown heading is empty.
  EXPECT_EQ(sections[1]["heading"], 7);
  EXPECT_EQ(
      zc_core::json::dump_compact(sections[2]),
      R"({"bullets":[],"heading":"Extractos de referencia usados","references":[)"
      R"({"document_id":"2","name":"b.md","page":"1"},{"document_id":"1","name":"a.md","page":"Intro"},)"
      R"({"document_id":"2","name":"b.md","page":"2"}],"revision":3,"start_ms":90000})");
}

}  // namespace
}  // namespace zc_insight::testing
