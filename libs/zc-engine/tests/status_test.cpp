// The status record's keys and values, events without listeners, and the recording list's added
// keys for finished and running recordings.
#include "zc_test/engine_fixture.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_core/json/parse.hpp"

namespace zc_engine::testing {
namespace {

TEST_F(EngineTest, StatusKeysComeInOrderAndNameTheRouterInForce) {
  start();
  engine_->emit(zc_core::events::Backlog{"nobody-listens", 1});  // dropped, not an error
  const std::string text = zc_core::json::to_compact(engine_->status());
  // Parsed into the ordered type because the default one sorts its keys, which would hide the
  // order being tested.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "data_dir", "asr", "asr_ready", "asr_last_request_failed",
                      "asr_quota_exhausted", "asr_fallback_reason", "asr_route", "llm_ready",
                      "active_sessions", "spent_today_usd", "daily_cap_usd",
                      "recordings_folder_error", "llm_last_request_failed"}));
  EXPECT_EQ(doc["version"], "0.1.0");
  EXPECT_EQ(doc["data_dir"], data_dir().string());
  EXPECT_EQ(doc["asr"], "unconfigured");
  EXPECT_EQ(doc["asr_ready"], false);
  EXPECT_EQ(doc["asr_fallback_reason"], nullptr);
  // The route is one of the router's modes; "unconfigured" is only ever an adapter id.
  EXPECT_EQ(doc["asr_route"], "unavailable");
  EXPECT_EQ(doc["llm_ready"], false);
  EXPECT_EQ(doc["active_sessions"], 0);
  EXPECT_EQ(doc["daily_cap_usd"], 2.0);
  EXPECT_EQ(doc["recordings_folder_error"], nullptr);

  // A service address without a working adapter still reports the placeholder's id, online.
  engine_->update_config([](auto& c) {
    c.local_asr.online = true;
    c.service.local_url = "";
  });
  // Read again after the change: the route has moved from "unavailable" to "online" while the id
  // is still "unconfigured", so neither value can be derived from the other.
  const Status s = engine_->status();
  EXPECT_EQ(s.asr, "unconfigured");
  EXPECT_EQ(s.asr_route, "online");
}

TEST_F(EngineTest, RecordingListAddsHealthToEveryEntryAndLiveControlsToRunningOnes) {
  start();
  // A row with no running recording behind it: it appears in the list but is not one of the two
  // active sessions counted below.
  const auto finished = new_recording_row({16000, 16}, "mic");
  engine_->store()->set_status(finished, "stopped", std::nullopt);
  // A single failure of 4,000 ms. It comes back as failed_chunks 1 and failed_ms 4000, and, being
  // an "asr_unavailable" one, as unavailable_chunks 1.
  engine_->store()->add_asr_failure(finished, 0, 4000, "live", "asr_unavailable: down");
  // The pair {5, 30} comes back in the list as silence_minutes 5 and max_minutes 30.
  auto mic = record(spec({16000, 16}, false, {5, 30}));
  auto app_spec = spec({16000, 16});
  app_spec.capture_kind = session::CaptureKind::app;
  auto app = record(app_spec);
  capture_->add_app({"app.one", std::nullopt, "One", std::nullopt, {}, {}, false, false});
  // Only this recording gets a capture attached, and its entry is the one that carries "muted".
  // The callbacks ignore what they are given, as no audio matters here.
  app->attach(capture_->start_app("app.one", true, 16000, [](auto) {}, [](const auto&) {}));

  EXPECT_EQ(engine_->status().active_sessions, 2u);
  std::map<std::string, nlohmann::json> by_id;
  // Indexed by id, so the checks below do not depend on the order of the list.
  for (auto& entry : engine_->sessions_json(false)) by_id[entry["id"]] = entry;
  ASSERT_EQ(by_id.size(), 3u);

  const auto& f = by_id[finished];
  EXPECT_EQ(f["asr"], nlohmann::json::parse(
                          R"({"state":"degraded","failed_chunks":1,"failed_ms":4000,"unavailable_chunks":1})"));
  // Mute and auto-stop act on a running recording, so a finished entry leaves both keys out
  // instead of sending null.
  EXPECT_FALSE(f.contains("muted"));
  EXPECT_FALSE(f.contains("auto_stop"));

  const auto& m = by_id[mic->id()];
  EXPECT_EQ(m["asr"]["state"], "ok");
  EXPECT_EQ(m["auto_stop"], nlohmann::json::parse(R"({"silence_minutes":5,"max_minutes":30})"));
  EXPECT_FALSE(m.contains("muted"));

  EXPECT_EQ(by_id[app->id()]["muted"], true);
  // Generic maps: keys in ascending order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : by_id[app->id()].items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace zc_engine::testing
