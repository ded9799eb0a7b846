// The recording controls of the page for recordings that a browser extension reports: what the
// scripted extension on the control channel receives, the engine left alone, a full queue, a
// muted tab recording without any extension, a hung extension's stop, and renames in the store.
#include <atomic>
#include <fstream>
#include <thread>

#include "tab_peer.hpp"
#include "window_fixture.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/browser_sources.hpp"
#include "zc_store/store.hpp"

namespace harkwell_desktop::window_testing {
namespace {

using nlohmann::json;

class TabControlTest : public WindowTest {
 protected:
  zc_local_api::browser_sources::BrowserSources& hub() {
    return *desktop_->state()->browser_sources;
  }
  std::unique_ptr<TabPeer> connect() {
    auto peer = TabPeer::connect(data_dir());
    peer->send(R"({"client_id":"c1","browser":"com.google.chrome","tabs":[{"id":7,"title":"Call","site":"meet","audible":true}]})");
    // The connection counts once the hub has taken its tabs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hub().list().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(hub().list().empty());
    return peer;
  }
  // The extension reports one recording of tab 7; waits until the hub has it.
  void report(TabPeer& peer, const std::string& id, const std::string& backend) {
    peer.send(R"({"t":"recordings","recordings":[{"tab_id":7,"session_id":")" + id +
              R"(","backend":")" + backend + R"(","status":"capturing"}]})");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!hub().recording(id) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(hub().recording(id)) << id;
  }
  std::string control(const std::string& action, const std::string& id, json more = json::object()) {
    json m = {{"t", "control"}, {"action", action}, {"session_id", id}, {"tab_id", 7}};
    m.update(more);
    return m.dump();
  }
  std::string start_app(const std::string& app_id) {
    capture_->add_app({app_id, std::nullopt, "Player", std::nullopt, {}, {}, true, false});
    const auto answer = invoke("start_app_session", {{"appId", app_id}, {"mode", "live"}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer["ok"]["session"].value("id", "");
  }
  bool ended(const std::string& id, std::chrono::milliseconds cap = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (engine_->is_active(id)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(TabControlTest, EachControlOfAReportedRecordingGoesToTheExtensionOnly) {
  start_desktop();
  auto peer = connect();
  report(*peer, "tab-1", "local");
  struct Case {
    std::string command;
    json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stop_session", json::object(), control("stop", "tab-1")},
      {"cancel_session", json::object(), control("cancel", "tab-1")},
      {"pause_session", {{"paused", true}}, control("pause", "tab-1")},
      {"pause_session", {{"paused", false}}, control("resume", "tab-1")},
      {"set_session_muted", {{"muted", true}}, control("mute", "tab-1")},
      {"set_session_muted", {{"muted", false}}, control("unmute", "tab-1")},
      {"rename_session", {{"name", " Standup "}}, control("rename", "tab-1", {{"name", " Standup "}})},
      {"rename_session", json::object(), control("rename", "tab-1", {{"name", nullptr}})},
      {"set_mode", {{"mode", "after"}}, control("mode", "tab-1", {{"mode", "after"}})},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["id"] = "tab-1";
    // The engine does not know "tab-1": had it been asked, the command would have failed.
    EXPECT_EQ(invoke(c.command, args), json({{"ok", nullptr}})) << c.command << " " << args.dump();
    EXPECT_EQ(peer->recv(), c.message) << c.command;
  }
  // Neither reported nor running: the engine's refusal.
  EXPECT_EQ(invoke("stop_session", {{"id", "nope"}}), json({{"error", "session nope is not active"}}));
}

TEST_F(TabControlTest, AFullQueueIsReportedAndTheStoreIsRenamedForOtherBackends) {
  start_desktop();
  const auto id = start_app("player.app");
  auto peer = connect();
  report(*peer, id, "desktop");

  // Another backend's recording is renamed in the store; the extension hears nothing of it, so
  // the next message it gets is the pause after it.
  EXPECT_EQ(invoke("rename_session", {{"id", id}, {"name", "  Weekly  "}}), json({{"ok", nullptr}}));
  EXPECT_EQ(engine_->store()->session(id)->name, "Weekly");
  EXPECT_EQ(invoke("pause_session", {{"id", id}, {"paused", true}}), json({{"ok", nullptr}}));
  EXPECT_EQ(peer->recv(), control("pause", id));
  EXPECT_TRUE(engine_->is_active(id));

  // The extension stops reading; while its queue is kept full, a control is refused with the
  // browser's text (the stuck send ends the channel only after a few seconds).
  peer->stall();
  std::atomic<bool> filling{true};
  std::thread filler([&] {
    const json big{{"name", std::string(400000, 'n')}};
    while (filling.load()) (void)hub().control(id, "rename", big);
  });
  json refused;
  for (int i = 0; i < 50 && !refused.contains("error"); ++i)
    refused = invoke("set_session_muted", {{"id", id}, {"muted", true}});
  filling = false;
  filler.join();
  EXPECT_EQ(refused, json({{"error", "The browser is not responding. Try again from Chrome."}}));
}

TEST_F(TabControlTest, AStoredTabRecordingIsMutedThroughWhicheverExtensionIsConnected) {
  start_desktop();
  zc_engine::StartOptions options;
  options.source = zc_core::ChromiumTab{7, "https://meet.example/x", "Call", "com.google.chrome"};
  options.format = {16000, 16};
  const auto id = engine_->start_session_opts(options).row.id;
  engine_->stop_session(id, "user");
  ASSERT_TRUE(ended(id));

  const std::string none =
      "Chrome is not connected to Harkwell. Reload the Harkwell extension in Chrome and try again.";
  EXPECT_EQ(invoke("set_session_muted", {{"id", id}, {"muted", true}}), json({{"error", none}}));
  // A connected extension that does not report it still gets the control, without a tab.
  auto peer = connect();
  EXPECT_EQ(invoke("set_session_muted", {{"id", id}, {"muted", false}}), json({{"ok", nullptr}}));
  EXPECT_EQ(peer->recv(),
            json({{"t", "control"}, {"action", "unmute"}, {"session_id", id}}).dump());

  // Other recordings are the engine's: a finished one is not active, a microphone has no
  // playback to mute.
  capture_->add_microphone({"mic.one", "Desk microphone", true, std::nullopt});
  const auto mic = invoke("start_mic_session", {{"deviceId", "mic.one"}, {"mode", "live"}});
  ASSERT_TRUE(mic.contains("ok")) << mic.dump();
  const std::string mic_id = mic["ok"]["session"]["id"];
  EXPECT_EQ(invoke("set_session_muted", {{"id", mic_id}, {"muted", true}}),
            json({{"error", "This source has no playback to mute"}}));
  EXPECT_EQ(invoke("stop_session", {{"id", mic_id}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(ended(mic_id));
  EXPECT_EQ(invoke("set_session_muted", {{"id", mic_id}, {"muted", true}}),
            json({{"error", "session " + mic_id + " is not active"}}));
}

TEST_F(TabControlTest, AHungExtensionsRecordingIsStoppedAfterFiveSeconds) {
  start_desktop();
  const auto id = start_app("player.app");
  auto peer = connect();
  report(*peer, id, "local");

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke("stop_session", {{"id", id}}), json({{"ok", nullptr}}));
  EXPECT_EQ(peer->recv(), control("stop", id));
  // Only the extension was told: the engine still runs the recording.
  EXPECT_TRUE(engine_->is_active(id));
  // The extension never acts on it; the desktop stops the recording itself.
  ASSERT_TRUE(ended(id));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4900ms);
  EXPECT_TRUE(page_until(
      "const rows = await ipc.invoke('list_sessions');"
      "return String(rows.some((r) => r.id === '" + id + "' && r.status === 'stopped'));"));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
