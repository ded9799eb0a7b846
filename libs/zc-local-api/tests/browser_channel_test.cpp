// The extension control channel against a scripted extension: what its snapshots and updates
// make of the registry and the engine's events, what it writes, and what ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "hub_peer.hpp"
#include "route_client.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_local_api/browser_sources.hpp"

namespace zc_local_api::testing {
namespace {

using browser_sources::BrowserSources;
using zc_engine::testing::eventually;
using zc_engine::testing::EventLog;

std::string tab_json(int id, const std::string& title = "T", const std::string& site = "s") {
  return R"({"id":)" + std::to_string(id) + R"(,"title":")" + title + R"(","site":")" + site +
         R"(","audible":true})";
}

std::string snapshot(const std::string& client, const std::string& tabs,
                     const std::string& more = R"("browser":"org.chromium.chromium")") {
  return R"({"client_id":")" + client + R"(",)" + more + R"(,"tabs":[)" + tabs + "]}";
}

class ControlChannel : public RouteTest {
 protected:
  void open(ApiOptions options = {}) {
    start_api(std::move(options));
    events_.emplace(rt_, *engine_);
  }
  BrowserSources& hub() { return *api_.browser_sources; }
  std::unique_ptr<ExtensionPeer> connect() {
    auto peer = std::make_unique<ExtensionPeer>(
        "ws://127.0.0.1:" + std::to_string(api_.port) + "/v1/browser-sources", token());
    EXPECT_EQ(peer->opened(), "open zc.v1");
    return peer;
  }
  bool listed(std::size_t n) {
    return eventually([&] { return hub().list().size() == n; }, 20s);
  }
  // The events of a kind for one recording.
  template <class E>
  std::vector<E> events_of(const std::string& id) {
    std::vector<E> out;
    for (const auto& e : events_->events()) {
      if (const auto* x = std::get_if<E>(&e); x && x->session_id == id) out.push_back(*x);
    }
    return out;
  }
  // Reports a local recording "sync-N" first, then `others`, and waits until every event of the
  // update is in the log.
  void sync(ExtensionPeer& peer, const std::string& others) {
    const std::string id = "sync-" + std::to_string(syncs_++);
    peer.send(R"(text {"t":"recordings","recordings":[{"tab_id":1,"session_id":")" + id +
              R"(","backend":"local","status":"on"})" + (others.empty() ? "" : ",") + others +
              "]}");
    ASSERT_TRUE(events_->wait_status(id, "on"));
    // The update's events are emitted under the registry's lock: once a registry call has the
    // lock, they are all out, and a marker emitted now arrives behind them.
    (void)hub().recording(id);
    const std::string marker = "marker-" + id;
    engine_->emit(zc_core::events::Status{marker, "seen", std::nullopt});
    ASSERT_TRUE(events_->wait_status(marker, "seen"));
  }

  std::optional<EventLog> events_;
  int syncs_ = 0;
};

TEST_F(ControlChannel, RegistersTabsAndWritesWhatTheRegistryQueues) {
  open();
  auto peer = connect();
  const std::string title(300, 'a');
  peer->send("text " + snapshot("abc-DEF-123", tab_json(7, title + "\u00e9") + "," + tab_json(9),
                                R"("browser":"org.chromium.chromium","profile_marker":"zcpm-Ab3-x")"));
  ASSERT_TRUE(listed(2));
  auto list = hub().list();
  EXPECT_EQ(list[0].source_id, R"(["org.chromium.chromium","abc-DEF-123",7])");
  EXPECT_EQ(list[0].app, "Chromium");
  EXPECT_EQ(list[0].bundle_id, "org.chromium.chromium");
  EXPECT_EQ(list[0].title, std::string(240, 'a'));
  EXPECT_EQ(list[0].ordinal, 1u);
  EXPECT_EQ(list[1].ordinal, 2u);
  EXPECT_EQ(list[0].profile_slot, 1u);  // a marker without extension id still takes a slot
  EXPECT_FALSE(list[0].profile);

  peer->send(R"(text {"t":"recordings","recordings":[{"tab_id":7,"session_id":"s1","backend":"desktop","status":"capturing"}]})");
  ASSERT_TRUE(eventually([&] { return hub().recording("s1").has_value(); }));
  ASSERT_TRUE(hub().control("s1", "mode", nlohmann::json{{"mode", "live"}}));
  EXPECT_EQ(peer->recv(),
            R"(recv {"action":"mode","mode":"live","session_id":"s1","t":"control","tab_id":7})");
  EXPECT_EQ(hub().focus_with_context(list[0].source_id, zc_core::SummaryMode::kAfter, true,
                                     std::nullopt),
            "org.chromium.chromium");
  EXPECT_EQ(peer->recv(), R"(recv {"mode":"after","mute_playback":true,"tab_id":7})");

  // A new snapshot replaces the tabs and keeps the recordings.
  peer->send("text " + snapshot("abc-DEF-123", tab_json(11)));
  ASSERT_TRUE(listed(1));
  EXPECT_TRUE(hub().recording("s1"));
  EXPECT_EQ(hub().list()[0].source_id, R"(["org.chromium.chromium","abc-DEF-123",11])");
}

TEST_F(ControlChannel, ChecksTheClientIdAndTheBrowser) {
  open();
  struct Case {
    std::string snapshot;
    bool accepted;
    std::string source_id;
    std::string app;
  };
  const std::string long_browser(129, 'b');
  const std::vector<Case> cases{
      {snapshot("abc-DEF-123", tab_json(1)), true, R"(["org.chromium.chromium","abc-DEF-123",1])",
       "Chromium"},
      {snapshot("x", tab_json(2), R"("browser":")" + long_browser + "\""), true,
       R"([null,"x",2])", "Google Chrome"},
      {snapshot("abc_def", tab_json(1)), false, "", ""},
      {snapshot("", tab_json(1)), false, "", ""},
      {snapshot(std::string(65, 'a'), tab_json(1)), false, "", ""},
      {snapshot(std::string(64, 'a'), tab_json(3), R"("browser":null)"), true,
       R"([null,")" + std::string(64, 'a') + R"(",3])", "Google Chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot.substr(0, 80));
    auto peer = connect();
    peer->send("text " + c.snapshot);
    if (!c.accepted) {
      EXPECT_EQ(peer->recv(), "end");
      EXPECT_TRUE(hub().list().empty());
      continue;
    }
    ASSERT_TRUE(listed(1));
    const auto source = hub().list()[0];
    EXPECT_EQ(source.source_id, c.source_id);
    EXPECT_EQ(source.app, c.app);
    EXPECT_EQ(source.bundle_id.has_value(), c.app == "Chromium");
    peer->write("close");
    EXPECT_EQ(peer->line(), "closed");
    ASSERT_TRUE(listed(0));
  }
}

TEST_F(ControlChannel, KeepsTheFirstThousandTabs) {
  open();
  std::string tabs;
  for (int i = 0; i < 1500; ++i) tabs += (i ? "," : "") + tab_json(i);
  auto peer = connect();
  peer->send("text " + snapshot("c1", tabs));
  ASSERT_TRUE(listed(1000));
  const auto list = hub().list();
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].ordinal, i + 1);
}

TEST_F(ControlChannel, LocalRecordingsBecomeEngineEvents) {
  open();
  auto peer = connect();
  peer->send("text " + snapshot("c1", tab_json(1)));
  ASSERT_TRUE(listed(1));

  std::string peaks;
  for (int i = 0; i < 1000; ++i) peaks += (i ? "," : "") + std::to_string(i % 7) + ".5";
  const std::string r1 = R"({"tab_id":1,"session_id":"r1","backend":"local","status":"recording",)";
  sync(*peer, r1 + R"("level_db":-60.0,"elapsed_ms":5000,"peaks":[)" + peaks + "]}");
  EXPECT_EQ(events_->statuses("r1"), std::vector<std::string>{"recording"});
  auto levels = events_of<zc_core::events::Level>("r1");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_FALSE(levels[0].silent);
  auto waves = events_of<zc_core::events::Waveform>("r1");
  ASSERT_EQ(waves.size(), 1u);
  EXPECT_EQ(waves[0].peaks.size(), 400u);
  EXPECT_EQ(waves[0].audio_ms, 5000);

  // Same status again: no status event; a level each time; no waveform without peaks. A
  // recording of another backend never speaks.
  sync(*peer, r1 + R"("level_db":-60.5,"peaks":[]},)" +
                  R"({"tab_id":1,"session_id":"d1","backend":"desktop","status":"x","level_db":-1})");
  EXPECT_EQ(events_->statuses("r1"), std::vector<std::string>{"recording"});
  levels = events_of<zc_core::events::Level>("r1");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_TRUE(levels[1].silent);
  EXPECT_EQ(events_of<zc_core::events::Waveform>("r1").size(), 1u);
  EXPECT_TRUE(events_of<zc_core::events::Level>("d1").empty());
  EXPECT_TRUE(events_->statuses("d1").empty());

  // 70 recordings: the first 64 stay; r1 at position 66 counts as gone.
  std::string many;
  for (int i = 0; i < 69; ++i) {
    if (i == 65) many += r1 + R"("level_db":-3},)";
    many += R"({"tab_id":2,"session_id":"m)" + std::to_string(i) +
            R"(","backend":"desktop","status":"x"},)";
  }
  many.pop_back();
  sync(*peer, many);
  EXPECT_EQ(events_->statuses("r1"), (std::vector<std::string>{"recording", "stopped"}));
  EXPECT_TRUE(hub().recording("m62"));  // the 64th, after the sync recording
  EXPECT_FALSE(hub().recording("m63"));

  // A desktop recording reported "local" does not speak for the engine's recording.
  const auto started = call("POST", "/v1/sessions",
                            R"({"source":{"kind":"chromium_tab","tab_id":5,"browser":"org.chromium.chromium"}})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string desktop = json_of(started)["session"]["id"];
  sync(*peer, R"({"tab_id":5,"session_id":")" + desktop +
                  R"(","backend":"local","status":"forged","level_db":-12.5,"peaks":[1]})");
  const auto statuses = events_->statuses(desktop);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "forged"), 0);
  EXPECT_TRUE(events_of<zc_core::events::Level>(desktop).empty());
  EXPECT_TRUE(events_of<zc_core::events::Waveform>(desktop).empty());

  // Closing the socket stops the local recordings it listed and unlists it.
  sync(*peer, R"({"tab_id":1,"session_id":"r3","backend":"local","status":"recording"})");
  peer->write("close");
  EXPECT_EQ(peer->line(), "closed");
  EXPECT_TRUE(events_->wait_status("r3", "stopped"));
  EXPECT_TRUE(listed(0));
  const auto after = events_->statuses(desktop);
  EXPECT_EQ(std::count(after.begin(), after.end(), "stopped"), 0);
}

TEST_F(ControlChannel, EndsOnPingsMalformedUpdatesAndSilence) {
  ApiOptions options;
  options.hub.control_idle = 1500ms;
  open(options);
  {
    // Nothing sent: unlisted, and ended by the idle limit.
    auto peer = connect();
    EXPECT_EQ(peer->recv(30), "end");
  }
  {
    // An update before any snapshot is dropped and does not move the idle deadline.
    auto peer = connect();
    peer->send(R"(text {"t":"recordings","recordings":[]})");
    EXPECT_EQ(peer->recv(30), "end");
    EXPECT_TRUE(hub().list().empty());
  }
  const std::vector<std::string> enders{
      R"(text {"t": "recordings","recordings":[]})",  // read as a snapshot without client_id
      "ping",
      "bin 00",
      R"(text {"client_id":"c1","client_id":"c1","tabs":[]})",
      "big 524289",
  };
  for (const auto& ender : enders) {
    SCOPED_TRACE(ender.substr(0, 40));
    auto peer = connect();
    peer->send("text " + snapshot("c1", tab_json(1)));
    ASSERT_TRUE(listed(1));
    peer->send(ender);
    EXPECT_EQ(peer->recv(), "end");
    EXPECT_TRUE(listed(0));
  }
}

TEST_F(ControlChannel, AReaderStuckPastTheSendLimitLosesItsChannel) {
  ApiOptions options;
  options.hub.control_send = 500ms;
  open(options);
  auto peer = connect();
  peer->send("text " + snapshot("c1", tab_json(1)));
  peer->send(R"(text {"t":"recordings","recordings":[{"tab_id":1,"session_id":"s1","backend":"desktop","status":"x"}]})");
  ASSERT_TRUE(eventually([&] { return hub().recording("s1").has_value(); }));
  peer->write("stall");
  ASSERT_EQ(peer->line(), "stalled");
  // Large messages fill the socket's buffers; the stuck send ends the channel.
  const nlohmann::json extra{{"name", std::string(400000, 'n')}};
  ASSERT_TRUE(eventually(
      [&] {
        (void)hub().control("s1", "rename", extra);
        return hub().list().empty();
      },
      30s));
}

// The engine's tab recordings follow what their extension reports: a snapshot without the
// recorded tab stops it as "tab_closed" and the registry forgets it; the end of the control
// channel that ran it (and no other reporting it) is "extension_gone" until a channel of the
// extension reports it again and frames come, with one gap over the outage.
TEST_F(ControlChannel, TheEnginesTabRecordingsFollowTheirTabAndTheirExtension) {
  open();
  auto start_tab = [&](int tab) {
    const auto answer = call("POST", "/v1/sessions",
                             R"({"source":{"kind":"chromium_tab","tab_id":)" + std::to_string(tab) +
                                 R"(,"browser":"org.chromium.chromium"}})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer)["session"]["id"].get<std::string>();
  };
  auto report = [&](ExtensionPeer& peer, const std::vector<std::pair<int, std::string>>& list) {
    std::string items;
    for (const auto& [tab, id] : list) {
      items += std::string(items.empty() ? "" : ",") + R"({"tab_id":)" + std::to_string(tab) +
               R"(,"session_id":")" + id + R"(","backend":"desktop","status":"recording"})";
    }
    peer.send(R"(text {"t":"recordings","recordings":[)" + items + "]}");
  };
  const auto a = start_tab(7);
  const auto b = start_tab(8);
  auto first = connect();
  first->send("text " + snapshot("c1", tab_json(7) + "," + tab_json(8) + "," + tab_json(9)));
  report(*first, {{7, a}, {8, b}});
  ASSERT_TRUE(eventually([&] { return hub().recording(a) && hub().recording(b); }));

  // Tab 8 is closed: its recording stops with its own reason and leaves the registry.
  first->send("text " + snapshot("c1", tab_json(7) + "," + tab_json(9)));
  ASSERT_TRUE(events_->wait_status(b, "stopped", 30s));
  EXPECT_EQ(events_->statuses(b).back(), "stopped/tab_closed");
  EXPECT_EQ(engine_->store()->session(b)->failure, "tab_closed");
  EXPECT_FALSE(hub().recording(b));
  EXPECT_TRUE(hub().recording(a));
  EXPECT_TRUE(engine_->is_active(a));
  ASSERT_EQ(hub().list().size(), 2u);

  // A second channel of the extension reports the recording: the first one's end loses nothing.
  std::atomic<bool> first_gone{false};
  const auto watch = hub().on_change([&] {
    if (hub().list().size() == 1) first_gone = true;
  });
  auto second = connect();
  second->send("text " + snapshot("c1", tab_json(7)));
  sync(*second, R"({"tab_id":7,"session_id":")" + a + R"(","backend":"desktop","status":"x"})");
  first->write("close");
  EXPECT_EQ(first->line(), "closed");
  // Announced once the channel's end has been carried out, the engine's part included.
  ASSERT_TRUE(eventually([&] { return first_gone.load(); }));
  EXPECT_FALSE(engine_->handle(a)->in_outage());

  // The last channel that reports it ends: the extension is gone.
  second->write("close");
  EXPECT_EQ(second->line(), "closed");
  ASSERT_TRUE(eventually([&] {
    const auto all = events_->statuses(a);
    return std::find(all.begin(), all.end(), "reconnecting/extension_gone") != all.end();
  })) << ::testing::PrintToString(events_->statuses(a));

  // The extension is back and feeds the recording again.
  auto third = connect();
  third->send("text " + snapshot("c1", tab_json(7)));
  report(*third, {{7, a}});
  ASSERT_TRUE(eventually([&] { return hub().recording(a).has_value(); }));
  ExtensionPeer ingest("ws://127.0.0.1:" + std::to_string(api_.port) + "/v1/ingest/" + a, token());
  EXPECT_EQ(ingest.opened(), "open zc.v1");
  ingest.send(R"(text {"t":"hello"})");
  const std::string reply = ingest.recv();
  const auto next = engine_->tab_next_seq(a);
  EXPECT_EQ(reply, R"(recv {"next_seq":)" + std::to_string(next) + R"(,"protocol":1,"t":"hello"})");
  ingest.send("frames " + std::to_string(next) + " 5 1600");
  ASSERT_TRUE(eventually([&] {
    const auto all = events_->statuses(a);
    return !all.empty() && all.back() == "capturing";
  })) << ::testing::PrintToString(events_->statuses(a));
  stop(a);
  const auto gaps = engine_->store()->gaps(a);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].cause, "extension_gone");
}

// Every change of the registry is announced after the fact and outside its lock: a listener
// reads the list it was told of.
TEST_F(ControlChannel, AnnouncesEveryChangeOutsideTheRegistrysLock) {
  open();
  std::mutex mu;
  std::vector<std::string> seen;  // per announcement: the tabs listed, with "*" when recorded
  const auto watch = hub().on_change([&] {
    std::string state;
    for (const auto& s : hub().list()) state += s.title + (s.recording ? "*" : "") + " ";
    std::lock_guard lock(mu);
    seen.push_back(state);
  });
  auto saw = [&](const std::string& state) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return std::find(seen.begin(), seen.end(), state) != seen.end();
    });
  };
  auto peer = connect();
  peer->send("text " + snapshot("c1", tab_json(1, "one") + "," + tab_json(2, "two")));
  EXPECT_TRUE(saw("one two "));
  peer->send(
      R"(text {"t":"recordings","recordings":[{"tab_id":2,"session_id":"s1","backend":"local","status":"on"}]})");
  EXPECT_TRUE(saw("one two* "));
  peer->send("text " + snapshot("c1", tab_json(1, "one")));
  EXPECT_TRUE(saw("one "));
  {
    std::lock_guard lock(mu);
    seen.clear();
  }
  peer->write("close");
  EXPECT_EQ(peer->line(), "closed");
  EXPECT_TRUE(saw(""));
}

}  // namespace
}  // namespace zc_local_api::testing
