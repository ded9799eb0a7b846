// The relay's messages as the service reads them, and the costing of reported usage.
#include <gtest/gtest.h>

#include "zc_engine/realtime/messages.hpp"

namespace zc_engine::realtime {
namespace {

// Builds the service's messages from plain values and compares them with literals, with no
// connection open. The session and context messages are compared as text, which works because
// their keys come out sorted and without spaces. Usage goes the other way: reported JSON is read
// into counts, which then give a quantity and a cost. The tests share no state.
TEST(RealtimeMessages, SessionUpdateIsSortedCompactAndAnswersOnlyWhenAsked) {
  const auto text = message(session_update({}));
  // Dumping the preset as a JSON string escapes its quotes; the outer pair is then cut off so that
  // it continues the instructions text.
  const std::string preset = R"({"sections":[],"instructions":"","glossary":[],"focus":[]})";
  // The expected text below is built from the same constant and would follow an edit to it, so the
  // length is pinned separately.
  EXPECT_EQ(kInstructions.size(), 614u);
  EXPECT_EQ(text,
            R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},)"
            R"("turn_detection":{"create_response":false,"interrupt_response":false,)"
            R"("type":"server_vad"}},"output":{"format":{"rate":24000,"type":"audio/pcm"}}},)"
            R"("instructions":")" +
                std::string(kInstructions) +
                nlohmann::json(preset).dump().substr(1, nlohmann::json(preset).dump().size() - 2) +
                R"(","output_modalities":["audio"],"type":"realtime"},"type":"session.update"})");
}

TEST(RealtimeMessages, ContextItemCarriesTheSegmentAsSortedEvidence) {
  zc_core::TranscriptEvent e;
  e.id = "seg-1";
  e.start_ms = 1200;
  e.end_ms = 3400;
  e.engine = "whisper";
  e.text = "Budget \"approved\"";
  const auto without = message(context_item("B", e));
  e.speaker = 2;
  e.supersedes = "seg-0";
  const auto with = message(context_item("A", e));
  // The evidence is JSON inside a JSON string. Parsing the frame removes the outer escaping, so
  // the expected texts show only the inner one.
  const auto inner = [](const std::string& frame) {
    return nlohmann::json::parse(frame)["item"]["content"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(inner(without),
            R"(Local transcript evidence: {"end_ms":3400,"engine":"whisper","segment_id":"seg-1",)"
            R"("source":"B","speaker":null,"start_ms":1200,"supersedes":null,)"
            R"("transcript":"Budget \"approved\""})");
  EXPECT_EQ(inner(with),
            R"(Local transcript evidence: {"end_ms":3400,"engine":"whisper","segment_id":"seg-1",)"
            R"("source":"A","speaker":2,"start_ms":1200,"supersedes":"seg-0",)"
            R"("transcript":"Budget \"approved\""})");
  EXPECT_TRUE(with.starts_with(R"({"item":{"content":[{"text":)"));
  EXPECT_TRUE(with.ends_with(R"(,"type":"input_text"}],"role":"user","type":"message"},)"
                             R"("type":"conversation.item.create"})"));
}

TEST(RealtimeMessages, UsageCounts) {
  struct Case {
    const char* usage;
    double quantity;
    double cost;
  };
  // Audio tokens are part of the totals and are not added again: 1000 in and 500 out make 1500.
  // Negative, quoted and fractional counts read as 0, and so does a missing one.
  const std::vector<Case> cases = {
      {R"({"input_tokens":1000,"output_tokens":500,"input_token_details":{"audio_tokens":400},)"
       R"("output_token_details":{"audio_tokens":100}})",
       1500, 0.00732},
      {R"({"input_tokens":1000000,"output_tokens":1000000})", 2000000, 3.0},
      {R"({"input_tokens":-5,"output_tokens":"7","input_token_details":{"audio_tokens":2.5}})", 0, 0},
      {R"({"input_tokens":10,"input_token_details":{"audio_tokens":50}})", 10, 0.0005},
      {"null", 0, 0},
  };
  for (const auto& c : cases) {
    const auto u = Usage::read(nlohmann::json::parse(c.usage));
    EXPECT_DOUBLE_EQ(u.quantity(), c.quantity) << c.usage;
    EXPECT_NEAR(u.cost(), c.cost, 1e-12) << c.usage;
  }
}

}  // namespace
}  // namespace zc_engine::realtime
