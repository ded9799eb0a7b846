// Focus alerts on a real store: keyword alerts under the cooldown and the alerts of a model round.
#include "live_fixture.hpp"
#include "zc_insight/live/alerts.hpp"

namespace zc_insight::testing {
namespace {

using zc_core::json::Value;

// Builds a preset that carries focus points and leaves every other member at its default. A
// point's position in the list is the index that alert keys and model entries refer to.
zc_core::config::LiveSummary focus_on(std::vector<zc_core::config::FocusPoint> focus) {
  zc_core::config::LiveSummary preset;
  preset.focus = std::move(focus);
  return preset;
}

// `focus` is a raw Value rather than an integer so that a test can also send what a model might
// wrongly answer, such as -1, 0.5 or the string "0".
Value alert_entry(Value focus, std::string event_id, std::string quote) {
  return Value{{"focus", std::move(focus)}, {"event_id", event_id}, {"quote", quote}};
}

class LiveAlerts : public LiveTest {
 protected:
  // The focus points sit in the initial phase, so alerts raised in this recording have keys
  // starting with "alert:context:1:" followed by the point's index.
  std::string recording(std::vector<zc_core::config::FocusPoint> focus) {
    return new_recording(ContextPhase::initial(focus_on(std::move(focus)), std::nullopt));
  }
  // Waits for the keyword scan and returns the alerts it raised. The scan also stores them, so a
  // later call for the same recording meets them under the cooldown.
  std::vector<zc_core::Insight> keyword_alerts(const std::string& id,
                                               std::vector<TranscriptEvent> events,
                                               std::uint64_t cooldown = 60000) {
    return run(live::keyword_alerts_with_cooldown(store_, id, {}, std::move(events), cooldown));
  }
  // Checks a model answer against the first phase of the recording, so at least one phase has to
  // exist. Unlike the keyword scan this stores nothing: repeated calls in a test start from the
  // same stored alerts.
  std::vector<zc_core::Insight> model_alerts(const std::string& id,
                                             const std::vector<TranscriptEvent>& events,
                                             const Value& answer, std::uint64_t cooldown = 60000) {
    const auto phase = store_->recording_context(id).front();
    return live::model_alerts(*store_, id, phase, events, answer, cooldown);
  }
  // Uses the same "key#revision state" form as stored(), so returned and stored alerts can be
  // compared with the same expected strings.
  static std::vector<std::string> keys(const std::vector<zc_core::Insight>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts)
      out.push_back(a.key + "#" + std::to_string(a.revision) + " " + a.state);
    return out;
  }
};

// Lower-casing has to reach beyond ASCII, as the accented and Cyrillic cases show, and a hit may
// lie inside a longer word: "budget" is found in "overbudgeted". A partial keyword such as "budge"
// is no hit.
TEST_F(LiveAlerts, KeywordsMatchAsLowerCasedSubstrings) {
  struct Case {
    std::string keyword;
    std::string text;
    bool alerts;
  };
  const std::vector<Case> cases{
      {"BUDGET", "We are overbudgeted again", true},
      {"ÉCOLE", "Rendez-vous à L'ÉCOLE demain", true},
      {"Проблема", "у нас ПРОБЛЕМА с сервером", true},
      {"budget", "the budge", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case has its own recording, so the cooldown of one cannot hide the alert of the next.
    // The tested keyword stands second, which shows that the search goes on after a keyword that
    // does not match.
    const auto id = recording({{"Money", {"unrelated", c.keyword}}});
    const std::string prefix = "k" + std::to_string(i) + "-";
    const auto events = add_events(id, prefix, 0, {c.text});
    const auto alerts = keyword_alerts(id, events);
    EXPECT_EQ(alerts.size(), c.alerts ? 1u : 0u) << c.keyword;
    // EXPECT_EQ does not end the test, so an unexpectedly empty list has to be skipped before
    // alerts[0] is read.
    if (!c.alerts || alerts.empty()) continue;
    // The key is made of the phase, the focus index and the event id: phase 1, point 0 and event
    // "k0-0" give "alert:context:1:0:k0-0".
    EXPECT_EQ(alerts[0].key, "alert:context:1:0:" + prefix + "0");
    EXPECT_EQ(alerts[0].state, "tentative");
    EXPECT_EQ(alerts[0].kind, "alert");
    // Lower-casing serves the comparison alone; the alert shows the text as it was spoken.
    EXPECT_EQ(alerts[0].text, "Money · " + c.text);
    EXPECT_EQ(alerts[0].evidence, (std::vector<zc_core::Evidence>{{prefix + "0", 0, 1000}}));
    EXPECT_EQ(store_->latest_insights(id, false).size(), 1u);
  }
}

// A gap equal to the cooldown is enough: 59999 ms leaves one alert, 60000 ms gives two. The events
// last 1000 ms, so counting from the end of the first would make that gap 59000 and suppress the
// second.
TEST_F(LiveAlerts, TheCooldownSuppressesAlertsOfOneFocusPointNotOfAnother) {
  struct Case {
    std::int64_t gap_ms;
    std::size_t alerts;
  };
  const std::vector<Case> cases{{30000, 1}, {59999, 1}, {60000, 2}, {90000, 2}};
  for (const auto& c : cases) {
    const auto id = recording({{"Outage", {"down"}}});
    const std::string gap = std::to_string(c.gap_ms);
    // The padding around the text is there to show that the alert text is trimmed.
    const auto first = keyword_alerts(id, add_events(id, "a" + gap, 0, {"  the site is down  "}));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, "Outage · the site is down");
    // A later batch sees the stored alert.
    keyword_alerts(id, add_events(id, "b" + gap, c.gap_ms, {"still down"}));
    EXPECT_EQ(stored(id).size(), c.alerts) << c.gap_ms;
  }

  // Keywords of two focus points in one event raise one alert each; the first matching keyword
  // of a focus point decides.
  const auto id = recording({{"Outage", {"down", "outage"}}, {"Money", {"refund"}}});
  // The event contains both "down" and "outage", yet the first point raises a single alert. The
  // second point alerts at the same moment because the cooldown is kept per point.
  const auto alerts = keyword_alerts(id, add_events(id, "e", 0, {"Outage: refund everyone, down"}));
  EXPECT_EQ(keys(alerts), (std::vector<std::string>{"alert:context:1:0:e0#1 tentative",
                                                    "alert:context:1:1:e0#1 tentative"}));
  EXPECT_EQ(alerts[1].text, "Money · Outage: refund everyone, down");
}

TEST_F(LiveAlerts, AnOlderFileWithoutStoredPhasesStillGetsItsAlerts) {
  const auto id = recording({{"Outage", {"down"}}});
  // The preset is written to the session row, so the focus points are still on file once the phase
  // rows are deleted below.
  store_->locked([&](zc_store::Connection& c) {
    c.prepare("UPDATE capture_sessions SET live_summary = ?2 WHERE id = ?1")
        .bind(1, id)
        .bind(2, zc_core::json::to_compact(focus_on({{"Outage", {"down"}}})))
        .run();
  });
  drop_phases(id);
  const auto alerts = keyword_alerts(id, add_events(id, "e", 0, {"down again"}));
  // The key still says context:1 and index 0, just as it would with a stored phase.
  EXPECT_EQ(keys(alerts), std::vector<std::string>{"alert:context:1:0:e0#1 tentative"});
  EXPECT_EQ(stored(id), std::vector<std::string>{"alert:context:1:0:e0#1 tentative"});
}

TEST_F(LiveAlerts, ModelEntriesAreCheckedAndOnlyTheFirstTwelveCount) {
  const auto id = recording({{"Outage", {}}, {"Money", {}}});
  const auto events = add_events(id, "e", 0, {"The Site Is Down now", "日本語だよ", "其他"});
  // This event is stored and contains the quote, but it is left out of `fresh`; an entry citing it
  // fails for that reason alone.
  const auto old = add_events(id, "o", 100000, {"The Site Is Down now"});
  struct Case {
    Value entry;
    bool kept;
  };
  // "é" takes two bytes in UTF-8, so a limit counted in bytes would already reject the
  // 400-character quote.
  std::string four_hundred, four_hundred_one;
  for (int i = 0; i < 400; ++i) four_hundred += "é";
  four_hundred_one = four_hundred + "é";
  // The event holds 401 characters, so both long quotes occur in it and just their length decides.
  auto long_event = add_events(id, "l", 200000, {four_hundred_one});
  std::vector<TranscriptEvent> fresh = events;
  fresh.push_back(long_event[0]);
  // A quote is trimmed, must have 4 to 400 characters and must occur in the cited event with the
  // same case. The focus must be an integer index of an existing point, here 0 or 1.
  const std::vector<Case> cases{
      {alert_entry(0, "e0", "  Site Is Down "), true},
      {alert_entry(1, "e1", "日本語だ"), true},        // 4 characters, 12 bytes
      {alert_entry(1, "e1", "日本語"), false},         // 3 characters
      {alert_entry(0, "e0", "Dow"), false},            // 3 characters
      {alert_entry(0, "e0", "site is down"), false},   // other case
      {alert_entry(0, "e0", "Site was down"), false},  // not in the text
      {alert_entry(0, "o0", "Site Is Down"), false},   // not a new event
      {alert_entry(2, "e0", "Site Is Down"), false},   // no such focus point
      {alert_entry(-1, "e0", "Site Is Down"), false},
      {alert_entry(0.5, "e0", "Site Is Down"), false},
      {alert_entry("0", "e0", "Site Is Down"), false},
      {alert_entry(0, "l0", four_hundred), true},  // 400 characters, 800 bytes
      {alert_entry(0, "l0", four_hundred_one), false},
      {Value{{"focus", 0}, {"event_id", "e0"}}, false},
  };
  // Entries are sent one at a time with a cooldown of 0, so a missing alert was rejected by the
  // checks and not suppressed.
  for (const auto& c : cases) {
    const auto out = model_alerts(id, fresh, Value{{"alerts", Value::array({c.entry})}}, 0);
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u) << c.entry.dump();
    if (c.kept && !out.empty()) {
      EXPECT_EQ(out[0].state, "confirmed");
      EXPECT_EQ(out[0].evidence[0].event_id, c.entry["event_id"]);
    }
  }
  // The alert text is the trimmed quote, not the whole event, and the key has the same form as
  // that of a keyword alert.
  const auto kept = model_alerts(id, fresh, Value{{"alerts", Value::array({cases[0].entry})}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].key, "alert:context:1:0:e0");
  EXPECT_EQ(kept[0].text, "Outage · Site Is Down");

  // The thirteenth entry names the other focus point, so its absence comes from the limit and not
  // from its likeness to the first twelve. "Site" has exactly the minimum of 4 characters.
  Value thirteen = Value::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back(alert_entry(i == 12 ? 1 : 0, "e0", "Site"));
  EXPECT_EQ(model_alerts(id, fresh, Value{{"alerts", thirteen}}, 0).size(), 12u);
  EXPECT_TRUE(stored(id).empty());  // nothing of this is published here
}

// A confirmation within the cooldown revises the existing alert instead of adding one. A tentative
// alert is retracted when its event was reviewed and the answer has an alerts list that does not
// bear it out; in the last call a1 is not reviewed and stays untouched.
TEST_F(LiveAlerts, ARoundConfirmsANearbyTentativeAlertAndRetractsTheOnesItReviewed) {
  const auto id = recording({{"Outage", {"down"}}, {"Money", {"refund"}}});
  const auto first = add_events(id, "a", 0, {"site down", "refund please"});
  keyword_alerts(id, first);  // tentative a0 (Outage) and a1 (Money)
  const auto later = add_events(id, "b", 20000, {"The whole site is down"});
  std::vector<TranscriptEvent> reviewed{first[0], first[1], later[0]};

  // No "alerts" member: nothing is confirmed and nothing retracted.
  EXPECT_TRUE(model_alerts(id, reviewed, Value{{"ops", Value::array()}}).empty());

  // b0 starts 20000 ms after a0, inside the 60000 ms cooldown, so a0 keeps its key and gets
  // revision 2 with the quote and evidence of b0. a1 was reviewed without a confirmation and is
  // retracted with its old text.
  const auto out = model_alerts(
      id, reviewed, Value{{"alerts", Value::array({alert_entry(0, "b0", "site is down")})}});
  EXPECT_EQ(keys(out), (std::vector<std::string>{"alert:context:1:0:a0#2 confirmed",
                                                 "alert:context:1:1:a1#2 retracted"}));
  EXPECT_EQ(out[0].text, "Outage · site is down");
  EXPECT_EQ(out[0].evidence, (std::vector<zc_core::Evidence>{{"b0", 20000, 21000}}));
  EXPECT_EQ(out[1].text, "Money · refund please");

  // An empty list retracts the tentative alerts of the reviewed events.
  EXPECT_EQ(keys(model_alerts(id, {first[0]}, Value{{"alerts", Value::array()}})),
            std::vector<std::string>{"alert:context:1:0:a0#2 retracted"});
}

TEST_F(LiveAlerts, ARoundPublishesItsAlertsWithItsKeyPoints) {
  const auto id = recording({{"Outage", {"down"}}});
  const auto events = add_events(id, "e", 0, {"site down", "all good"});
  // Only e0 is scanned, which leaves one tentative alert for the round to judge.
  keyword_alerts(id, {events[0]});
  // The answer has to be queued before the round runs. Its alerts list is present but empty, which
  // is what retracts the alert; without the member it would stay.
  llm_->answer(Value::parse(R"({"ops":[{"op":"upsert","key":"s","text":"Site down",
      "evidence":["e0"]}],"alerts":[]})"));
  const auto result = round(id, events);
  EXPECT_EQ(
      keys(result.outcome.insights),
      (std::vector<std::string>{"context:1:s#1 tentative", "alert:context:1:0:e0#2 retracted"}));
  // Revision 1 remains beside the retraction. The rows are sorted by key, so the alert comes
  // before the key point here although the outcome lists it last.
  EXPECT_EQ(stored(id), (std::vector<std::string>{"alert:context:1:0:e0#1 tentative",
                                                  "alert:context:1:0:e0#2 retracted",
                                                  "context:1:s#1 tentative"}));
}

}  // namespace
}  // namespace zc_insight::testing
