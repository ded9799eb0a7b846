// The browser source hub as the window sees it: the registry's changes on their way to the page
// as "browser-sources" (the list that "list_browser_sources" answers, a burst of changes as few
// events that end with its newest state), and a tab recording's stop that its extension carried
// out, which the desktop leaves alone however long the recording then takes to finish.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "harkwell_desktop/shell/browser_sources_events.hpp"
#include "tab_peer.hpp"
#include "window_fixture.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/browser_sources.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/transcription_peer.hpp"

namespace harkwell_desktop::window_testing {
namespace {

using nlohmann::json;
namespace hub_types = zc_local_api::browser_sources;

// The forwarder over a registry of its own, its events read as they are queued for the page.
class BrowserSourcesForwarding : public ::testing::Test {
 protected:
  BrowserSourcesForwarding() {
    events_->set_wakeup([this] {
      std::lock_guard lock(mu_);
      woken_.notify_all();
    });
    rt_.start();
  }
  ~BrowserSourcesForwarding() override { rt_.stop(); }

  // The "browser-sources" payloads queued until one holds for `done` (that one included).
  std::vector<json> payloads_until(const std::function<bool(const json&)>& done) {
    std::vector<json> out;
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      lock.unlock();
      while (auto batch = events_->take_batch()) {
        for (const auto& item : json::parse(*batch))
          if (item["event"] == "browser-sources") out.push_back(item["payload"]);
      }
      if (!out.empty() && done(out.back())) return out;
      lock.lock();
      if (woken_.wait_until(lock, deadline, [&] { return !events_->empty(); })) continue;
      ADD_FAILURE() << "the newest list never came; last: " << (out.empty() ? json() : out.back());
      return out;
    }
  }
  // Tab `tab` of the one connection, with a recording when given.
  void add_tab(std::int64_t tab, std::optional<hub_types::TabRecording> recording = std::nullopt) {
    hub_->with_connections([&](auto& connections) {
      auto [at, fresh] = connections.try_emplace(1, hub_types::Connection{{}, {}, {}, {}, sender_});
      (void)fresh;
      hub_types::BrowserSource source;
      source.source_id = zc_core::chromium_source_id(std::string("com.google.chrome"), tab, "c1");
      source.bundle_id = "com.google.chrome";
      source.app = "Google Chrome";
      source.title = "tab " + std::to_string(tab);
      source.ordinal = at->second.sources.size() + 1;
      at->second.sources.emplace_back(tab, std::move(source));
      if (recording) at->second.recordings.push_back(*recording);
    });
    hub_->notify_changed();
  }

  zc_runtime::Runtime rt_{zc_runtime::RuntimeOptions{2, 1}};
  std::shared_ptr<UiEvents> events_ = std::make_shared<UiEvents>();
  std::shared_ptr<hub_types::BrowserSources> hub_ = std::make_shared<hub_types::BrowserSources>();
  hub_types::Outbound sender_ = zc_runtime::bounded_queue<json>(16).first;
  std::mutex mu_;
  std::condition_variable woken_;
};

TEST_F(BrowserSourcesForwarding, ABurstOfChangesReachesThePageAsFewEventsEndingWithTheNewest) {
  constexpr auto kInterval = 300ms;
  rt_.spawn(forward_browser_sources(events_, hub_, kInterval));
  // The list as it stands when the forwarder starts.
  EXPECT_EQ(payloads_until([](const json&) { return true; }), std::vector<json>{json::array()});

  constexpr int kTabs = 40;
  for (int tab = 0; tab < kTabs; ++tab) add_tab(tab);
  const auto burst = payloads_until([&](const json& list) { return list.size() == kTabs; });
  // At once and after the quiet time at most: never one event per change.
  EXPECT_LE(burst.size(), 2u);
  EXPECT_EQ(burst.back(), json::parse(browser_sources_json(hub_.get())));

  // A tab's recording as the extension reports it, paused and muted included.
  hub_types::TabRecording recording;
  recording.tab_id = 99;
  recording.session_id = "s1";
  recording.backend = "desktop";
  recording.status = "recording";
  recording.paused = true;
  recording.muted = true;
  add_tab(99, recording);
  const auto with_recording = payloads_until(
      [](const json& list) { return !list.empty() && list.back()["recording"].is_object(); });
  const json shown = with_recording.back().back();
  EXPECT_EQ(shown["source_id"], R"(["com.google.chrome","c1",99])");
  EXPECT_EQ(shown["recording"]["session_id"], "s1");
  EXPECT_EQ(shown["recording"]["paused"], true);
  EXPECT_EQ(shown["recording"]["muted"], true);
  EXPECT_EQ(with_recording.back(), json::parse(browser_sources_json(hub_.get())));
}

class TabHubTest : public WindowTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override {
    transcribe_with_peer(c, transcriber_.base_url());
  }
  zc_local_api::browser_sources::BrowserSources& hub() {
    return *desktop_->state()->browser_sources;
  }
  // A tab recording of tab 7 that the engine runs, as the extension's Record makes one.
  std::string start_tab_recording(zc_core::SummaryMode mode) {
    zc_engine::StartOptions options;
    options.source = zc_core::ChromiumTab{7, "https://meet.example/x", "Call", "com.google.chrome"};
    options.summary_mode = mode;
    options.format = {16000, 16};
    return engine_->start_session_opts(options).row.id;
  }
  // The scripted extension on the control channel, offering tab 7 and reporting `id` on it.
  std::unique_ptr<TabPeer> extension_with(const std::string& id, bool paused = false) {
    auto peer = TabPeer::connect(data_dir());
    peer->send(
        R"({"client_id":"c1","browser":"com.google.chrome","tabs":[{"id":7,"title":"Call","site":"meet","audible":true}]})");
    // An update begins with its tag, as the extension writes it.
    const json recording = {{"tab_id", 7},           {"session_id", id}, {"backend", "desktop"},
                            {"status", "recording"}, {"paused", paused}, {"muted", true}};
    peer->send(R"({"t":"recordings","recordings":[)" + recording.dump() + "]}");
    return peer;
  }

  zc_test::TranscriptionPeer transcriber_{{{"The extension stopped the tab.", 2000}},
                                          zc_test::ScriptOrder::kInTurn};
};

TEST_F(TabHubTest, TheRegistryReachesThePageAsTheCommandAnswersIt) {
  start_desktop();
  page(R"(
    window.__tabs = [];
    ipc.listen('browser-sources', (tabs) => window.__tabs.push(tabs));
    return 'ok';
  )");
  const auto id = start_tab_recording(zc_core::SummaryMode::kOff);
  auto peer = extension_with(id, true);
  ASSERT_TRUE(page_until(
      "const last = window.__tabs[window.__tabs.length - 1] || [];"
      "return String(last.length === 1 && last[0].recording !== null && last[0].recording.paused"
      " === true && last[0].recording.muted === true);"));
  const auto shown = json::parse(page("return window.__tabs[window.__tabs.length - 1];"));
  EXPECT_EQ(shown, invoke("list_browser_sources")["ok"]);
  EXPECT_EQ(shown[0]["recording"]["session_id"], id);

  // The extension goes: the page hears of it unasked.
  peer.reset();
  EXPECT_TRUE(
      page_until("const last = window.__tabs[window.__tabs.length - 1];"
                 "return String(Array.isArray(last) && last.length === 0);"));
}

// The extension's stop came back at once, but the recording then spends longer than the
// follow-up's wait on its last transcription: the desktop neither stops it again nor says that
// the extension did not.
TEST_F(TabHubTest, AStopTheExtensionCarriedOutIsNotFollowedUp) {
  zc_test::LogCapture log;
  start_desktop();
  const auto id = start_tab_recording(zc_core::SummaryMode::kLive);
  auto control = extension_with(id);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!hub().recording(id) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(hub().recording(id));
  std::ifstream in(data_dir() / "run" / "api.json");
  const auto api = json::parse(in, nullptr, false);
  zc_test::Child ingest(
      {"/usr/bin/python3", ZC_EXTENSION_CLIENT,
       "ws://127.0.0.1:" + std::to_string(api.at("port").get<int>()) + "/v1/ingest/" + id,
       api.at("token").get<std::string>()},
      true, true);
  ASSERT_EQ(ingest.read_line(30s).value_or("(nothing)"), "open zc.v1");

  // Speech whose transcription is held: the recording's end waits for it.
  transcriber_.hold_answers();
  auto voice = zc_test::speech("The extension stopped the tab.", 16000);
  voice.resize(voice.size() + 16000, 0.0f);
  std::vector<std::int16_t> frame(1600);
  for (std::size_t at = 0, seq = 0; at + frame.size() <= voice.size(); at += frame.size(), ++seq) {
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<std::int16_t>(std::clamp(voice[at + i], -1.0f, 1.0f) * 32767.0f);
    engine_->ingest_tab_frame(id, static_cast<std::uint32_t>(seq), frame, 0);
  }

  EXPECT_EQ(invoke("stop_session", {{"id", id}}), json({{"ok", nullptr}}));
  EXPECT_EQ(control->recv(),
            json({{"t", "control"}, {"action", "stop"}, {"session_id", id}, {"tab_id", 7}}).dump());
  // The extension carries it out on its ingest channel.
  ingest.write(R"(text {"t":"stop"})"
               "\n");
  ASSERT_EQ(ingest.read_line(30s).value_or("(nothing)"), "sent");
  ASSERT_TRUE(transcriber_.wait_for_requests(1, 30s));

  // The follow-up's wait is over while the recording is still finishing.
  const std::string carried_out = "tab recording stop was carried out id=" + id;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (log.count(carried_out) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.count(carried_out), 1u) << log.text();
  EXPECT_TRUE(engine_->is_active(id));
  EXPECT_EQ(log.count("stopped after its extension did not"), 0u) << log.text();

  transcriber_.release_answers();
  const auto ended = std::chrono::steady_clock::now() + 60s;
  while (engine_->is_active(id) && std::chrono::steady_clock::now() < ended)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(engine_->is_active(id));
  EXPECT_EQ(engine_->store()->session(id)->status, "stopped");
  EXPECT_EQ(log.count("stopped after its extension did not"), 0u);
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
