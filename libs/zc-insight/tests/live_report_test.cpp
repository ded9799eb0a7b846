// The live report on a real store: its Markdown and sections, phases, alerts and publishing.
#include "live_fixture.hpp"
#include "zc_insight/live/report.hpp"

namespace zc_insight::testing {
namespace {

using zc_core::json::Value;

// Puts insights straight into the store, so a test sets their state, order and citations without a
// model round, then has the report written and reads it back.
class LiveReport : public LiveTest {
 protected:
  // Stores an insight; `second` orders it (insights are read oldest first).
  void insight(const std::string& id, std::string key, std::string kind, std::string text,
               const std::vector<TranscriptEvent*>& cites, std::string state, int second) {
    auto i =
        make_insight(id, std::move(key), std::move(kind), std::move(text), cites, std::move(state));
    // The zero in front of a single digit keeps the timestamp valid and its text order equal to
    // its time order: 2 gives "10:00:02Z", before "10:00:10Z". `second` has to stay between 0 and
    // 59.
    i.created_at =
        "2024-05-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z";
    store_->insert_insight(i);
  }
  // Blocks until the report is written, so report() can be called right after it.
  void write(const std::string& id, std::string lang = "en",
             std::optional<llm::Usage> usage = std::nullopt) {
    run(live::write_report(store_, id, {}, std::move(lang), std::move(usage)));
  }
  // Throws when nothing is stored, which fails the test with a clear message instead of reading an
  // empty optional.
  zc_store::Report report(const std::string& id) {
    auto r = store_->report(id);
    if (!r) throw std::runtime_error("no report stored");
    return *r;
  }
};

// Preset headings appear in preset order, even "Open", which has no bullets. An insight whose kind
// is no preset heading is left out, and so is one whose only cited event has been superseded.
TEST_F(LiveReport, OnePhaseWithPresetSectionsAndFocusAlerts) {
  zc_core::config::LiveSummary preset;
  preset.sections = {"Risks", "Decisions", "Open"};
  preset.focus = {{"Outage", {"down"}}};
  const auto id = new_recording(ContextPhase::initial(preset, std::nullopt));
  auto e =
      add_events(id, "e", 0, {"costs", "vendor", "ship", "site is down", "down again", "gone"});
  insight(id, "context:1:a", "Risks", "Vendor may slip", {&e[1]}, "tentative", 1);
  // The citations are out of time order on purpose: the bullet shows the time of the first one
  // cited, e2 at 00:20, and its evidence keeps the order e2, e0.
  insight(id, "context:1:b", "Decisions", "Ship Friday", {&e[2], &e[0]}, "confirmed", 2);
  insight(id, "context:1:c", "Risks", "Costs rise", {&e[0]}, "confirmed", 3);
  insight(id, "context:1:d", "key_point", "Not a section", {&e[0]}, "confirmed", 4);
  insight(id, "context:1:f", "Risks", "Rests on gone text", {&e[5]}, "confirmed", 5);
  insight(id, "alert:context:1:0:e3", "alert", "Outage · site is down", {&e[3]}, "confirmed", 6);
  insight(id, "alert:context:1:0:e4", "alert", "Outage · down again", {&e[4]}, "tentative", 7);
  insight(id, "alert:context:1:0:e5", "alert", "Outage · gone", {&e[5]}, "tentative", 8);
  // Runs after the insights are stored, so "Rests on gone text" and the alert on e5 now cite an
  // event that was replaced; both are missing from the body.
  supersede(id, e[5], "fix");

  write(id, "en", llm::Usage{"openai", "gpt-4o", 1, 1, 0.0});
  const auto r = report(id);
  EXPECT_EQ(r.body,
            "# Meeting\n\n"
            "## Risks\n\n- Vendor may slip `[00:10]`\n- Costs rise `[00:00]`\n\n"
            "## Decisions\n\n- Ship Friday `[00:20]`\n\n"
            "## Open\n\n\n"
            "## Focus alerts\n\n- Confirmed · Outage · site is down `[00:30]`\n"
            "- Possible · Outage · down again `[00:40]`\n\n");
  EXPECT_FALSE(r.is_final);
  EXPECT_EQ(r.model, "openai:gpt-4o");
  // The three preset headings and the focus alerts, which form a section of their own at the end.
  ASSERT_EQ(r.sections.size(), 4u);
  EXPECT_EQ(zc_core::json::dump_compact(r.sections[1]),
            R"({"bullets":[{"evidence":[{"end_ms":21000,"event_id":"e2","start_ms":20000},)"
            R"({"end_ms":1000,"event_id":"e0","start_ms":0}],"text":"Ship Friday"}],)"
            R"("heading":"Decisions"})");
  EXPECT_EQ(zc_core::json::dump_compact(r.sections[2]), R"({"bullets":[],"heading":"Open"})");

  // Without usage the stored report's model stays.
  write(id);
  EXPECT_EQ(report(id).model, "openai:gpt-4o");
}

// With more than one phase each gets a header with its start time and title. The language changes
// the fixed labels, while headings and insight texts stay as stored. The first phase has no preset
// sections, so its insights are grouped by kind, claim first although it was stored later.
TEST_F(LiveReport, TwoPhasesGetHeadersAndLocalizedAlertLabels) {
  const auto id = new_recording();
  auto a = add_events(id, "a", 0, {"one", "two"});
  zc_core::config::LiveSummary preset;
  preset.sections = {"风险"};
  // The phase starts at 60000 ms, where the second batch of events begins. Insights are placed in
  // it by the "context:2" in their keys.
  add_phase(id, 60000, "Launch", preset);
  auto b = add_events(id, "b", 60000, {"three", "four", "five"});
  insight(id, "context:1:x", "key_point", "Point one", {&a[1]}, "confirmed", 1);
  insight(id, "context:1:y", "claim", "Claim one", {&a[0]}, "tentative", 2);
  insight(id, "context:2:z", "风险", "Risk two", {&b[0]}, "tentative", 3);
  insight(id, "alert:context:2:0:b1", "alert", "宕机 · four", {&b[1]}, "confirmed", 4);
  insight(id, "alert:context:2:0:b2", "alert", "宕机 · five", {&b[2]}, "tentative", 5);

  write(id, "zh-CN");
  EXPECT_EQ(
      report(id).body,
      "# Meeting\n\n"
      "## 00:00 · 全局 Prompt\n\n"
      "## claim\n\n- Claim one `[00:00]`\n\n"
      "## key_point\n\n- Point one `[00:10]`\n\n"
      "## 01:00 · Launch\n\n"
      "## 风险\n\n- Risk two `[01:00]`\n\n"
      "## 关注点告警\n\n- 已确认 · 宕机 · four `[01:10]`\n- 疑似 · 宕机 · five `[01:20]`\n\n");
  // No usage was passed and no earlier report exists to take a model from.
  EXPECT_FALSE(report(id).model);
}

TEST_F(LiveReport, AFinalReportIsNeverReplacedAndAMissingRecordingFails) {
  const auto id = new_recording();
  auto e = add_events(id, "e", 0, {"one"});
  store_->publish_context_report(id, 1, e, "# Final\n", Value::array(), true, std::nullopt,
                                 std::nullopt);
  // Writing over a final report is no error: the call returns normally and leaves the body and the
  // final flag as they were.
  write(id);
  EXPECT_EQ(report(id).body, "# Final\n");
  EXPECT_TRUE(report(id).is_final);

  EXPECT_EQ(llm::testing::error_text([&] { write("no-such-recording"); }),
            "recording is no longer available");
}

// Without phase rows the report is laid out as for a single phase without a preset: no phase
// header, insights grouped by kind.
TEST_F(LiveReport, AnOlderFileWithoutStoredPhasesGetsItsReport) {
  const auto id = new_recording();
  auto e = add_events(id, "e", 0, {"one"});
  insight(id, "context:1:x", "key_point", "Point", {&e[0]}, "confirmed", 1);
  drop_phases(id);
  write(id);
  EXPECT_EQ(report(id).body, "# Meeting\n\n## key_point\n\n- Point `[00:00]`\n\n");
}

}  // namespace
}  // namespace zc_insight::testing
