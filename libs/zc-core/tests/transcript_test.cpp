/*
 * Checks the JSON of transcript events, insights and their evidence, both as text and as a generic
 * value. The two differ in key order: the text follows the order of the record's fields, while the
 * generic value sorts its keys, so each needs its own expected string. Evidence lists are also
 * read back, and a table of good and bad texts fixes what the reader accepts and where it places
 * an error.
 */
#include <gtest/gtest.h>

#include "zc_core/transcript.hpp"

namespace {

using namespace zc_core;

// Leaves media_start_ms, supersedes, lang and speaker unset, so a test starts with these optionals
// absent and sets the ones it needs. The negative start shows that times are signed.
TranscriptEvent sample_event() {
  TranscriptEvent e;
  e.id = "01jd0000000000000000000000";
  e.session_id = "s1";
  e.start_ms = -20;
  e.end_ms = 1500;
  e.revision = 2;
  e.state = "final";
  e.text = "Hello \"world\"";
  e.engine = "moss";
  return e;
}

TEST(TranscriptEvent, AbsentSpeakerIsLeftOutAndOtherOptionalsAreNull) {
  TranscriptEvent e = sample_event();
  std::string out;
  e.serialize(out);
  EXPECT_EQ(out,
            R"({"id":"01jd0000000000000000000000","session_id":"s1","start_ms":-20,"end_ms":1500,)"
            R"("media_start_ms":null,"revision":2,"state":"final","supersedes":null,)"
            R"("text":"Hello \"world\"","lang":null,"engine":"moss"})");
  EXPECT_EQ(e.to_value().dump(),
            R"({"end_ms":1500,"engine":"moss","id":"01jd0000000000000000000000","lang":null,)"
            R"("media_start_ms":null,"revision":2,"session_id":"s1","start_ms":-20,)"
            R"("state":"final","supersedes":null,"text":"Hello \"world\""})");
}

TEST(TranscriptEvent, EveryFieldPresentWritesTwelveMembersSpeakerLast) {
  TranscriptEvent e = sample_event();
  e.media_start_ms = 90000;
  e.supersedes = "old";
  e.lang = "en";
  // Zero is a real speaker, so leaving the key out has to depend on the optional being empty and
  // not on its value.
  e.speaker = 0;
  const std::string out = json::to_compact(e);
  // The expected ending, "speaker":0}, is itself 12 characters long; this 12 is unrelated to the
  // member count checked next.
  EXPECT_EQ(out.substr(out.size() - 12), R"("speaker":0})");
  EXPECT_EQ(e.to_value().size(), 12u);
  EXPECT_EQ(e.to_value()["speaker"], 0);
  EXPECT_EQ(e.clone(), e);
}

TEST(Insight, EvidenceIsAlwaysAnArray) {
  Insight i{"i1", "s1", "k", 1, "key_point", "tentative", "t", {}, "2025-01-02T03:04:05.678Z"};
  EXPECT_EQ(json::to_compact(i),
            R"({"id":"i1","session_id":"s1","key":"k","revision":1,"kind":"key_point",)"
            R"("state":"tentative","text":"t","evidence":[],"created_at":"2025-01-02T03:04:05.678Z"})");
  i.evidence = {{"e1", -1, 2}};
  EXPECT_EQ(i.to_value().dump(),
            R"({"created_at":"2025-01-02T03:04:05.678Z","evidence":[{"end_ms":2,"event_id":"e1",)"
            R"("start_ms":-1}],"id":"i1","key":"k","kind":"key_point","revision":1,)"
            R"("session_id":"s1","state":"tentative","text":"t"})");
}

TEST(Evidence, ListRoundTripsThroughTheStoredText) {
  // INT64_MAX has more digits than a double can hold exactly, so the round trip succeeds only if
  // the times stay integers throughout.
  std::vector<Evidence> list{{"a", -5, 10}, {"b", 0, INT64_MAX}};
  std::string text;
  Evidence::serialize(list, text);
  EXPECT_EQ(text, R"([{"event_id":"a","start_ms":-5,"end_ms":10},)"
                  R"({"event_id":"b","start_ms":0,"end_ms":9223372036854775807}])");
  EXPECT_EQ(Evidence::deserialize(text), list);
}

TEST(Evidence, ReaderIsStrict) {
  // A missing, duplicate or surplus element is reported at the list entry, such as [0], but a
  // value of the wrong type at its field, such as [0].start_ms. When several fields are missing
  // the first in order is named: {"end_ms":1} lacks two and reports event_id. Unknown keys are
  // skipped with whatever they contain.
  const struct {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"[]", nullptr},
      {" \n\t[] \r\n", nullptr},
      {R"([{"event_id":"a","start_ms":1,"end_ms":2,"extra":{"deep":[1,{}]}}])", nullptr},
      {R"([["a",1,2]])", nullptr},
      {"[] x", "syntax error at line 1, column 4: invalid literal"},
      {R"([{"event_id":"a","start_ms":1}])", "[0]: missing field `end_ms`"},
      {R"([{"end_ms":1}])", "[0]: missing field `event_id`"},
      {R"([{"event_id":"a","start_ms":1,"start_ms":1,"end_ms":2}])", "[0]: duplicate field `start_ms`"},
      {R"([["a",1]])", "[0]: invalid length 2, expected 3 elements"},
      {R"([["a",1,2,3]])", "[0]: invalid length 4, expected 3 elements"},
      {R"([{"event_id":"a","start_ms":1.5,"end_ms":2}])", "[0].start_ms: invalid type: float"},
      {R"([{"event_id":"a","start_ms":"1","end_ms":2}])", "[0].start_ms: invalid type: string"},
      {R"({"event_id":"a"})", "invalid type: object, expected an array"},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_NO_THROW(Evidence::deserialize(c.text)) << c.text;
      continue;
    }
    try {
      Evidence::deserialize(c.text);
      ADD_FAILURE() << c.text;
    } catch (const json::ReadError& e) {
      // rfind with position 0 matches only at the start, so the table may give just the beginning
      // of a message and omit what was expected.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(Evidence::deserialize(R"([["a",1,2]])"),
            Evidence::deserialize(R"([{"event_id":"a","start_ms":1,"end_ms":2}])"));
}

}  // namespace
