// The engine's audio bridge over a fake: start once, stop, guard, listeners, saved routes and the
// default input the bridge saves, also while a route save runs.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "zc_test/engine_fixture.hpp"
#include "fake_bridge.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

using zc_core::config::BridgeRoute;

// A route with only id, name and enabled set; the rest keeps its defaults, so two routes built
// from the same arguments compare equal.
BridgeRoute route(std::string id, bool enabled = true) {
  BridgeRoute r;
  r.id = id;
  r.name = "Route " + id;
  r.enabled = enabled;
  return r;
}

class BridgeControlTest : public EngineTest {
 protected:
  // Each test starts with one enabled and one disabled route and a saved default input, over a
  // fake bridge. The engine is running, but its bridge is not until a test calls start_bridge.
  BridgeControlTest() : layer_(std::make_shared<FakeBridgeLayer>()) {
    auto config = offline_config();
    config.bridge.routes = {route("calls"), route("music", false)};
    config.bridge.saved_default_input_uid = "alsa_input.builtin";
    EngineOptions options;
    options.bridge = layer_;
    start(config, options);
  }

  // The raw text of the settings file, so a comparison catches any rewrite that changes its
  // content.
  std::string settings_file() const {
    std::ifstream in(data_dir() / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::shared_ptr<FakeBridgeLayer> layer_;
};

// Compares whole JSON dumps, so an added, missing or renamed field fails as well as a wrong value.
// The configured routes are listed although the status has none, because no bridge has been
// started.
TEST_F(BridgeControlTest, StateBeforeStartIsBuiltFromTheMachine) {
  const auto state = engine_->bridge_state();
  EXPECT_EQ(
      state.dump(),
      R"({"max_routes":8,"routes":[)"
      R"({"enabled":true,"id":"calls","mute_sources":false,"name":"Route calls","sources":[],"targets":[]},)"
      R"({"enabled":false,"id":"music","mute_sources":false,"name":"Route music","sources":[],"targets":[]}],)"
      R"("status":{"default_input_uid":"alsa_input.usb-mic","driver":{"active":false,"clients":[],)"
      R"("error":null,"installed":true,"version":"1.4.0"},)"
      R"("readers":[{"app_id":"org.example.Chat","name":"Chat"}],"routes":[]}})");
  // Without a bridge on the machine the same shape says so.
  EngineOptions no_bridge;
  no_bridge.capture = capture_;
  auto bare = Engine::start_configured(rt_.executor(), dir_.path() / "bare", offline_config(),
                                       nullptr, nullptr, std::nullopt, no_bridge);
  EXPECT_EQ(bare->bridge_state()["status"].dump(),
            R"({"default_input_uid":null,"driver":{"active":false,"clients":[],"error":null,)"
            R"("installed":false,"version":null},"readers":[],"routes":[]})");
  // Starting without a bridge must not throw, and even an enabled route then counts as absent for
  // listeners.
  bare->start_bridge();
  EXPECT_EQ(error_of([&] { bare->bridge_listen("calls", nullptr); }),
            "no audio bridge route calls");
}

TEST_F(BridgeControlTest, StartsOnceFromTheSettingsAndStopsHarmlesslyTwice) {
  engine_->stop_bridge();  // nothing to stop yet
  // Set while no bridge runs, so this path must not turn up among the calls checked below.
  engine_->set_bridge_guard("/usr/bin/ignored");
  engine_->start_bridge();
  engine_->start_bridge();
  ASSERT_EQ(layer_->starts, 1);
  // The bridge gets the full route list, the disabled one included, together with the input saved
  // in the settings.
  EXPECT_EQ(layer_->started_routes, engine_->config().bridge.routes);
  EXPECT_EQ(layer_->started_saved_input, "alsa_input.builtin");
  EXPECT_EQ(engine_->bridge_state()["status"]["routes"], nlohmann::json::array({"calls", "music"}));

  engine_->set_bridge_guard("/opt/harkwell/harkwell-desktop");
  engine_->stop_bridge();
  engine_->stop_bridge();
  // The exact list proves two things at once: the guard set before the start never reached the
  // bridge, and the second stop caused no second shutdown.
  EXPECT_EQ(layer_->bridge->calls(),
            (std::vector<std::string>{"set_guard_exe /opt/harkwell/harkwell-desktop", "shutdown"}));
  // The shutdown gave the input back: nothing is left to restore.
  EXPECT_EQ(engine_->config().bridge.saved_default_input_uid, std::nullopt);
  EXPECT_FALSE(engine_->bridge_state()["status"]["running"]);  // a stopped bridge stays in place
}

TEST_F(BridgeControlTest, ListenersNeedAnEnabledRouteAndARunningBridge) {
  struct Case {
    const char* route;
    std::string result;
  };
  // The route is checked before the bridge: "music" is disabled and gives the route error even
  // though the bridge is not running either. Only the enabled route gets as far as the second
  // check.
  const Case before[] = {
      {"music", "no audio bridge route music"},
      {"nope", "no audio bridge route nope"},
      {"calls", "The audio bridge is not running"},
  };
  for (const auto& c : before)
    EXPECT_EQ(error_of([&] { engine_->bridge_listen(c.route, nullptr); }), c.result) << c.route;
  engine_->bridge_unlisten(1);  // nothing to remove

  engine_->start_bridge();
  EXPECT_EQ(engine_->bridge_listen("calls", nullptr), 1u);
  EXPECT_EQ(error_of([&] { engine_->bridge_listen("music", nullptr); }),
            "no audio bridge route music");
  engine_->bridge_unlisten(1);
  // Neither the refused listen on "music" nor the unlisten made before the start may appear here.
  EXPECT_EQ(layer_->bridge->calls(),
            (std::vector<std::string>{"listen_pcm calls", "unlisten_pcm 1"}));
}

TEST_F(BridgeControlTest, SavedRoutesReachTheFileAndTheBridge) {
  // Nine routes are one more than the max_routes of 8 that the state reports.
  std::vector<BridgeRoute> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(route("r" + std::to_string(i)));
  // Both refused lists, the one too long and the one with a repeated id, must leave the file
  // exactly as it is here.
  const auto before = settings_file();
  EXPECT_NE(error_of([&] { engine_->save_bridge_routes(nine); }), "(no error)");
  EXPECT_EQ(settings_file(), before);
  std::vector<BridgeRoute> duplicate = {route("a"), route("a")};
  EXPECT_NE(error_of([&] { engine_->save_bridge_routes(duplicate); }), "(no error)");
  EXPECT_EQ(settings_file(), before);

  // Saved while no bridge runs: only the settings change.
  auto state = engine_->save_bridge_routes({route("talk")});
  EXPECT_EQ(state["routes"].size(), 1u);
  engine_->start_bridge();
  EXPECT_EQ(layer_->started_routes, (std::vector<BridgeRoute>{route("talk")}));

  // This time the bridge is running, so the new routes must show in its status without a restart.
  state = engine_->save_bridge_routes({route("r0"), route("r1")});
  EXPECT_EQ(state["status"]["routes"], nlohmann::json::array({"r0", "r1"}));
  const auto saved = zc_core::config::Config::load_strict(data_dir());
  EXPECT_EQ(saved.bridge.routes, (std::vector<BridgeRoute>{route("r0"), route("r1")}));
  // Saving routes twice must not disturb the saved input, which lives in the same bridge settings.
  EXPECT_EQ(saved.bridge.saved_default_input_uid, "alsa_input.builtin");
}

TEST_F(BridgeControlTest, TheSavedInputChangesOnlyItsOwnSetting) {
  engine_->start_bridge();
  // Changed after the bridge has started: a save that wrote back settings copied at the start
  // would lose "de".
  engine_->update_config([](zc_core::config::Config& c) { c.output_lang = "de"; });
  layer_->bridge->save_from_own_thread("alsa_input.usb-headset");
  const auto saved = zc_core::config::Config::load_strict(data_dir());
  EXPECT_EQ(saved.bridge.saved_default_input_uid, "alsa_input.usb-headset");
  EXPECT_EQ(saved.output_lang, "de");
  EXPECT_EQ(saved.bridge.routes, engine_->config().bridge.routes);
  EXPECT_EQ(engine_->config().bridge.saved_default_input_uid, "alsa_input.usb-headset");

  // A save that fails is logged; the settings stay as they were.
  zc_test::LogCapture log;
  // A directory at the path of the temporary file makes the save fail. The value in memory must
  // then stay at the last one stored, not run ahead of the file.
  std::filesystem::create_directory(data_dir() / "config.json.tmp");
  layer_->bridge->save_from_own_thread("alsa_input.other");
  EXPECT_EQ(log.count("could not save the default input to restore"), 1u);
  EXPECT_EQ(engine_->config().bridge.saved_default_input_uid, "alsa_input.usb-headset");
  std::filesystem::remove(data_dir() / "config.json.tmp");

  // Once the engine is gone the bridge's calls reach nothing.
  const auto bridge = layer_->bridge;
  // Read before the engine ends, so the comparison covers the ending itself as well as the late
  // call: neither may change the settings.
  const auto before = settings_file();
  end_engine();
  bridge->save_from_own_thread("alsa_input.late");
  EXPECT_EQ(settings_file(), before);
}

// Two threads change different parts of the same settings. If one wrote back a copy taken before
// the other's change, that change would be lost; if they took locks in opposite orders, they could
// block each other.
TEST_F(BridgeControlTest, ASavedInputRacingARouteSaveLosesNeither) {
  engine_->start_bridge();
  constexpr int kRounds = 100;
  auto routes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) engine_->save_bridge_routes({route("r" + std::to_string(i))});
  });
  auto inputs = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i)
      layer_->bridge->save_from_own_thread("input-" + std::to_string(i));
  });
  // The time limit turns a deadlock into a reported failure; the get calls after it rethrow
  // anything a thread threw.
  ASSERT_EQ(routes.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  ASSERT_EQ(inputs.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  routes.get();
  inputs.get();
  const auto last_route = "r" + std::to_string(kRounds - 1);
  const auto last_input = "input-" + std::to_string(kRounds - 1);
  // Both threads end on round 99, so "r99" and "input-99" must be present together, in memory as
  // well as in the file.
  for (const auto& c : {engine_->config(), zc_core::config::Config::load_strict(data_dir())}) {
    EXPECT_EQ(c.bridge.routes, (std::vector<BridgeRoute>{route(last_route)}));
    EXPECT_EQ(c.bridge.saved_default_input_uid, last_input);
  }
  // The bridge must also end on the last route saved, not on one from an earlier round.
  EXPECT_EQ(engine_->bridge_state()["status"]["routes"], nlohmann::json::array({last_route}));
}

}  // namespace
}  // namespace zc_engine::testing
