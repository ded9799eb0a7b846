// Starting recordings from the page: what each start option becomes in the engine's recording,
// the answer's shape, and the one analytics event of a start (none for a refused one).
#include <algorithm>
#include <tuple>

#include "analytics_sink.hpp"
#include "window_fixture.hpp"

namespace harkwell_desktop::window_testing {
namespace {

using nlohmann::json;

class RecordingStartTest : public WindowTest {
 protected:
  // The list entry of one recording.
  json listed(const std::string& id) {
    const auto list = invoke("list_sessions");
    for (const auto& row : list.value("ok", json::array()))
      if (row.value("id", "") == id) return row;
    return json();
  }
};

TEST_F(RecordingStartTest, StartOptionsBecomeTheRecordingAndEachStartIsCountedOnce) {
  for (const char* id : {"app.one", "app.two", "app.three", "app.four"})
    capture_->add_app({id, std::nullopt, std::string("App ") + id, std::nullopt, {}, {}, true, false});
  capture_->add_microphone({"mic.one", "Desk microphone", true, std::nullopt});
  start_desktop();
  const auto before = AnalyticsSink::get().events("recording_started").size();

  struct Case {
    std::string command;
    json args;
    std::string mode;         // the stored summary mode
    std::uint32_t rate;       // the stored format
    std::uint16_t bits;
    json muted;               // the list entry's "muted" (null: not there)
  };
  const std::vector<Case> cases = {
      // Without "mutePlayback" an application is muted; any other case of a mode is live.
      {"start_app_session", {{"appId", "app.one"}, {"mode", "Off"}}, "live", 16000, 16, true},
      {"start_app_session",
       {{"appId", "app.two"}, {"mode", "after"}, {"mutePlayback", false},
        {"format", {{"sample_rate", 48000}, {"bits_per_sample", 24}}}},
       "after", 48000, 24, false},
      {"start_app_session",
       {{"appId", "app.three"}, {"mode", ""}, {"format", nullptr}, {"waitForAudio", false}},
       "live", 16000, 16, true},
      {"start_app_session", {{"appId", "app.four"}, {"mode", "off"}, {"mutePlayback", true}},
       "off", 16000, 16, true},
      // A microphone never mutes anything.
      {"start_mic_session", {{"deviceId", "mic.one"}, {"mode", "AFTER"}}, "live", 16000, 16,
       nullptr},
  };
  std::vector<std::tuple<std::string, std::string, int>> expected_events;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto answer = invoke(c.command, c.args);
    ASSERT_TRUE(answer.contains("ok")) << c.args.dump() << " -> " << answer.dump();
    const auto& result = answer["ok"];
    ASSERT_EQ(result.size(), 2u) << result.dump();
    EXPECT_EQ(result["warnings"], json::array());
    const auto& session = result["session"];
    const std::string id = session.value("id", "");
    EXPECT_EQ(session["summary_mode"], c.mode) << c.args.dump();
    EXPECT_EQ(session["sample_rate"], c.rate) << c.args.dump();
    EXPECT_EQ(session["bits_per_sample"], c.bits) << c.args.dump();
    const auto row = listed(id);
    ASSERT_TRUE(row.is_object()) << id;
    EXPECT_EQ(row.value("muted", json()), c.muted) << c.args.dump();
    EXPECT_TRUE(row.contains("auto_stop"));
    expected_events.emplace_back(c.command == "start_mic_session" ? "mic" : "mac_app", c.mode,
                                 static_cast<int>(i + 1));
  }

  // Refusals: the engine's, and the dispatcher's for a format with one key only.
  const auto twice = invoke("start_app_session", {{"appId", "app.one"}, {"mode", "live"}});
  EXPECT_EQ(twice.value("error", json()), "App app.one is already being recorded") << twice.dump();
  const auto half = invoke("start_mic_session", {{"deviceId", "mic.one"}, {"mode", "live"},
                                                 {"format", {{"sample_rate", 16000}}}});
  ASSERT_TRUE(half.contains("error")) << half.dump();
  EXPECT_EQ(half["error"].get<std::string>().rfind(
                "invalid args `format` for command `start_mic_session`: ", 0),
            0u)
      << half.dump();
  const auto no_mode = invoke("start_app_session", {{"appId", "app.one"}});
  EXPECT_EQ(no_mode.value("error", json()), "command start_app_session missing required key mode");

  // One more start after the refusals: its event is the sixth, so none came from them.
  capture_->add_app({"app.five", std::nullopt, "App app.five", std::nullopt, {}, {}, true, false});
  ASSERT_TRUE(invoke("start_app_session", {{"appId", "app.five"}, {"mode", "live"}})
                  .contains("ok"));
  expected_events.emplace_back("mac_app", "live", 6);

  ASSERT_TRUE(AnalyticsSink::get().wait("recording_started", before + expected_events.size()));
  const auto events = AnalyticsSink::get().events("recording_started");
  ASSERT_EQ(events.size(), before + expected_events.size());
  std::vector<std::tuple<std::string, std::string, int>> seen;
  for (std::size_t i = before; i < events.size(); ++i) {
    const auto& p = events[i]["properties"];
    seen.emplace_back(p.value("source_kind", ""), p.value("summary_mode", ""),
                      p.value("active_sessions", -1));
  }
  // Sent in the background: they may arrive in any order.
  std::sort(seen.begin(), seen.end());
  std::sort(expected_events.begin(), expected_events.end());
  EXPECT_EQ(seen, expected_events);
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
