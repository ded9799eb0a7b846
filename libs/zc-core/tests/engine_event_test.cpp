/*
 * Pins the exact JSON text of every kind of engine event and the separate value form of a speaker
 * view. One table pairs events with their expected text, and a single loop sends each row through
 * both forms of serialize, through session_id and through type_name. The type names gathered on
 * the way are counted against the variant's alternatives at the end, which ties the table to the
 * variant.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "zc_core/engine_event.hpp"

namespace {

using namespace zc_core;

TEST(EngineEvent, EveryKindInCompactForm) {
  TranscriptEvent te;
  te.id = "e1";
  te.session_id = "s";
  te.start_ms = 0;
  te.end_ms = 900;
  te.revision = 1;
  te.state = "final";
  te.text = "hi";
  te.engine = "whisper:base";
  Insight in{"i", "s", "k", 3, "alert", "confirmed", "x", {{"e1", 0, 900}}, "t"};
  // Has no value in any optional field. Its row shows that such keys are still written, as null,
  // rather than left out.
  SpeakerView bare{0, std::nullopt, std::nullopt, std::nullopt, false, 0, 0, std::nullopt};
  SpeakerView full{1, "Ann", "p1", 0.85f, true, 1200, 3, SpeakerSuggestion{"p2", "Bo", 0.7f}};
  const float nan = std::numeric_limits<float>::quiet_NaN();

  // Besides one row per kind, the table holds the edge cases: minus infinity and NaN become null,
  // an empty list becomes [], and the largest unsigned 64-bit number keeps all its digits.
  const struct {
    EngineEvent event;
    const char* text;
  } cases[] = {
      {events::Status{"s", "capturing", std::nullopt},
       R"({"type":"status","session_id":"s","status":"capturing","detail":null})"},
      {events::Status{"s", "failed", "model_error: boom"},
       R"({"type":"status","session_id":"s","status":"failed","detail":"model_error: boom"})"},
      {events::Level{"s", -23.5f, false},
       R"({"type":"level","session_id":"s","rms_db":-23.5,"silent":false})"},
      {events::Level{"s", -std::numeric_limits<float>::infinity(), true},
       R"({"type":"level","session_id":"s","rms_db":null,"silent":true})"},
      {events::Waveform{"s", {0.25f, nan, 1.0f}, 100},
       R"({"type":"waveform","session_id":"s","peaks":[0.25,null,1.0],"audio_ms":100})"},
      {events::Waveform{"s", {}, -1}, R"({"type":"waveform","session_id":"s","peaks":[],"audio_ms":-1})"},
      {events::Transcript{"s", te},
       R"({"type":"transcript","session_id":"s","event":{"id":"e1","session_id":"s","start_ms":0,)"
       R"("end_ms":900,"media_start_ms":null,"revision":1,"state":"final","supersedes":null,)"
       R"("text":"hi","lang":null,"engine":"whisper:base"}})"},
      {events::TranscriptPreview{"s", 10, 20, "prev"},
       R"({"type":"transcript_preview","session_id":"s","start_ms":10,"end_ms":20,"text":"prev"})"},
      {events::TranscriptSettled{"s", 5000},
       R"({"type":"transcript_settled","session_id":"s","until_ms":5000})"},
      {events::InsightEvent{"s", in},
       R"({"type":"insight","session_id":"s","insight":{"id":"i","session_id":"s","key":"k",)"
       R"("revision":3,"kind":"alert","state":"confirmed","text":"x","evidence":[{"event_id":"e1",)"
       R"("start_ms":0,"end_ms":900}],"created_at":"t"}})"},
      {events::Gap{"s", 100, 200, "backpressure"},
       R"({"type":"gap","session_id":"s","start_ms":100,"end_ms":200,"cause":"backpressure"})"},
      {events::Report{"s", true}, R"({"type":"report","session_id":"s","is_final":true})"},
      {events::Context{"s", 4}, R"({"type":"context","session_id":"s","revision":4})"},
      {events::Backlog{"s", std::numeric_limits<std::uint64_t>::max()},
       R"({"type":"backlog","session_id":"s","pending_chunks":18446744073709551615})"},
      {events::TextSource{"s", std::nullopt, true},
       R"({"type":"text_source","session_id":"s","source":null,"active":true})"},
      {events::TextSource{"s", CaptionSource{"yt", "asr", "en", {"en"}}, false},
       R"({"type":"text_source","session_id":"s","source":{"platform":"yt","kind":"asr",)"
       R"("lang":"en","languages":["en"]},"active":false})"},
      {events::Speakers{"s", {}}, R"({"type":"speakers","session_id":"s","speakers":[]})"},
      {events::Speakers{"s", {bare, full}},
       R"({"type":"speakers","session_id":"s","speakers":[{"idx":0,"name":null,"profile_id":null,)"
       R"("score":null,"user_set":false,"speech_ms":0,"segments":0,"suggestion":null},)"
       R"({"idx":1,"name":"Ann","profile_id":"p1","score":0.85,"user_set":true,"speech_ms":1200,)"
       R"("segments":3,"suggestion":{"profile_id":"p2","name":"Bo","score":0.7}}]})"},
  };
  // Holds views, not copies, so the names returned by type_name have to stay valid until the count
  // after the loop.
  std::set<std::string_view> kinds;
  for (const auto& c : cases) {
    EXPECT_EQ(serialize(c.event), c.text);
    // The two-argument form must append and leave what the string already holds. The prefix would
    // be lost if serialize cleared its output first.
    std::string appended = "data: ";
    serialize(c.event, appended);
    EXPECT_EQ(appended, std::string("data: ") + c.text);
    EXPECT_EQ(session_id(c.event), "s");
    kinds.insert(type_name(c.event));
  }
  // The 18 rows give 13 different names, because a second row of the same kind adds nothing to the
  // set. A new alternative without a row makes the counts differ, and so do two alternatives that
  // share a name.
  EXPECT_EQ(kinds.size(), std::variant_size_v<EngineEvent>);
}

// Sorting also reaches into the nested suggestion, where name comes before profile_id, the reverse
// of the compact form. Widening 0.85f directly to double would print 0.8500000238418579, so the
// value form has to go through the short decimal.
TEST(SpeakerView, ValueFormSortsKeysAndKeepsTheShortScore) {
  SpeakerView v{2, "Ann", "p1", 0.85f, true, 1200, 3, SpeakerSuggestion{"p2", "Bo", 0.7f}};
  EXPECT_EQ(v.to_value().dump(),
            R"({"idx":2,"name":"Ann","profile_id":"p1","score":0.85,"segments":3,"speech_ms":1200,)"
            R"("suggestion":{"name":"Bo","profile_id":"p2","score":0.7},"user_set":true})");
  // The value form follows the same rule as the text form: a number JSON cannot express turns into
  // null.
  v.score = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(v.to_value()["score"].is_null());
}

}  // namespace
