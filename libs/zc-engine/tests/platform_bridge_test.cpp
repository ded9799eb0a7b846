// The engine's bridge operations over the real audio bridge on the simulated audio layer: saved
// routes applied, the status shown before and while it runs, a route's sound reaching a PCM
// listener, the zero-setup mode's saved input reaching the settings, and shutdown.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include "zc_test/engine_fixture.hpp"
#include "fixture_tree.hpp"
#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/sim_audio_system.hpp"
#include "zc_engine/bridge_layer.hpp"

namespace zc_engine::testing {
namespace {

using nlohmann::json;
using zc_core::config::BridgeRoute;

// The desktop entry, the route's source and the running sources in the status must all carry this
// one id, or the route finds no player.
constexpr const char* kPlayer = "org.example.Player";

// The target decides how the bridge behaves: with a web target the default input stays as it is,
// while an application target makes the virtual microphone the default input, as the second test
// checks.
BridgeRoute player_route(std::string id, std::string name, bool app_target) {
  BridgeRoute r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.sources.emplace_back(zc_core::config::BridgeSourceApp{kPlayer, "Player"});
  if (app_target) {
    r.targets.emplace_back(zc_core::config::BridgeTargetApp{"org.example.Meet", "Meet", {}});
  } else {
    r.targets.emplace_back(zc_core::config::BridgeTargetWeb{"https://example.org"});
  }
  return r;
}

// What a PCM listener heard.
struct Heard {
  // Guards samples, because the callback may append while the test thread polls size().
  std::mutex mu;
  std::vector<std::int16_t> samples;

  // The callback keeps a bare pointer to this object, so the object must stay alive and unmoved
  // until bridge_unlisten.
  PcmCallback callback() {
    return [this](std::span<const std::int16_t> s) {
      std::lock_guard lock(mu);
      samples.insert(samples.end(), s.begin(), s.end());
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return samples.size();
  }
};

class PlatformBridgeTest : public EngineTest {
 protected:
  // The process is entered twice under pid 100, in the fixture tree and in the simulated audio
  // layer, so that its sound can be traced to the desktop entry. The real microphone becomes the
  // default input before any bridge runs, which makes realmic the value to be given back later.
  PlatformBridgeTest() {
    tree_.entry(kPlayer, "Name=Player\nExec=/opt/player/player\n");
    tree_.add(zc_capture_test::FixtureProc(100, "player", "/opt/player/player"));
    player_ = sim_->add_process(100, "player", true, false);
    sim_->set_default_input(sim_->add_device("realmic", "Real Mic", 2));
  }
  // Runs before this class's members are destroyed, so the bridge ends while the simulated system,
  // clock and tree still exist, even after a failed assertion. The engine is null if a test never
  // started it.
  ~PlatformBridgeTest() override {
    if (engine_) engine_->stop_bridge();
  }

  // Starts the engine with the routes already in its settings but leaves the bridge stopped, so a
  // test can look at the state before start_bridge.
  void start_engine(std::vector<BridgeRoute> routes) {
    auto config = offline_config();
    config.bridge.routes = std::move(routes);
    EngineOptions options;
    options.bridge = platform_bridge(
        zc_capture_macos::Platform{sim_, clock_, tree_.sources(),
                                   zc_capture_macos::granted_permission(), 1},
        std::nullopt);
    start(config, options);
  }
  // Devices without a uid are skipped, and the prefix leaves out both realmic and
  // com.harkwell.mic, so only the devices made for routes remain.
  std::vector<std::string> public_devices() {
    std::vector<std::string> uids;
    for (const auto& d : sim_->devices()) {
      if (d.uid && d.uid->starts_with("com.harkwell.bridge.")) uids.push_back(*d.uid);
    }
    return uids;
  }
  // Asks the simulated system itself, so the result does not depend on what the engine reports.
  std::optional<std::string> default_input() {
    return zc_capture_macos::bridge::default_input_uid(*sim_);
  }

  zc_capture_test::FixtureTree tree_;
  std::shared_ptr<zc_capture_macos::SimAudioSystem> sim_ =
      std::make_shared<zc_capture_macos::SimAudioSystem>();
  // Tests call settle() after each change to the bridge and check only once it has returned true.
  std::shared_ptr<zc_capture_macos::ManualClock> clock_ =
      std::make_shared<zc_capture_macos::ManualClock>();
  zc_capture_macos::AudioObjectId player_ = 0;
};

TEST_F(PlatformBridgeTest, RoutesStatusAndPcmThroughTheEngine) {
  start_engine({player_route("r1", "Room", false)});
  // Before the start: the machine's values, nothing live.
  auto status = engine_->bridge_state()["status"];
  EXPECT_EQ(status["routes"], json::array());
  EXPECT_EQ(status["default_input_uid"], "realmic");
  EXPECT_EQ(status["driver"]["installed"], false);

  engine_->start_bridge();
  ASSERT_TRUE(clock_->settle());
  status = engine_->bridge_state()["status"];
  ASSERT_EQ(status["routes"].size(), 1u) << status.dump();
  // The whole object is compared, so a missing or additional key fails too. The device uid ends in
  // the route's id and the device name in the route's name.
  EXPECT_EQ(status["routes"][0],
            (json{{"id", "r1"},
                  {"device_uid", "com.harkwell.bridge.r1"},
                  {"device_name", "Harkwell 音频桥 · Room"},
                  {"live", true},
                  {"sources_running", {kPlayer}},
                  {"error", nullptr}}));
  EXPECT_EQ(status["default_input_uid"], "realmic");
  EXPECT_EQ(status["driver"]["active"], false);

  // Saved routes reach the settings and the running bridge.
  engine_->save_bridge_routes({player_route("r1", "Room", false), player_route("r2", "Hall", false)});
  ASSERT_TRUE(clock_->settle());
  EXPECT_EQ(engine_->config().bridge.routes.size(), 2u);
  // The order counts here: r1 keeps its place and r2 follows it.
  EXPECT_EQ(public_devices(),
            (std::vector<std::string>{"com.harkwell.bridge.r1", "com.harkwell.bridge.r2"}));

  // A listener of r2 hears the player's 1 kHz sine as 48 kHz s16.
  Heard heard;
  const auto id = engine_->bridge_listen("r2", heard.callback());
  ASSERT_TRUE(clock_->settle());
  // 4800 samples are 100 ms at 48 kHz, which holds 100 periods of 48 samples each.
  std::vector<float> sine(4800);
  for (std::size_t i = 0; i < sine.size(); ++i)
    sine[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
  sim_->play(player_, sine);
  sim_->run_cycles(10);
  ASSERT_TRUE(eventually([&] { return heard.size() >= 4800; }));
  {
    // The lock ends with this block, before bridge_unlisten, so a callback waiting for the mutex
    // cannot hold up the removal of the listener.
    std::lock_guard lock(heard.mu);
    int peak = 0, crossings = 0;
    for (std::size_t i = 0; i < 4800; ++i) {
      peak = std::max(peak, std::abs(int(heard.samples[i])));
      // Zero counts as positive, so a sample of exactly zero between a positive and a negative one
      // adds a single crossing, not two.
      if (i > 0 && (heard.samples[i - 1] < 0) != (heard.samples[i] < 0)) ++crossings;
    }
    // An amplitude of 0.5 times 32767 gives about 16383, so the route must pass the sound on at
    // its original level.
    EXPECT_NEAR(peak, 16383, 200);
    EXPECT_NEAR(crossings, 200, 4) << "two per period of 1 kHz over 100 ms";
  }
  engine_->bridge_unlisten(id);

  // Shutdown removes the devices; a second one does nothing.
  engine_->stop_bridge();
  EXPECT_EQ(public_devices(), std::vector<std::string>{});
  engine_->stop_bridge();
  EXPECT_EQ(engine_->bridge_state()["status"]["routes"].size(), 2u)
      << "a stopped bridge shows its last pass";
}

TEST_F(PlatformBridgeTest, TheSavedInputReachesTheSettingsAndShutdownGivesItBack) {
  // Must come before the engine starts its bridge: the application route takes over the default
  // input through this device, which the first test does without.
  sim_->install_virtual_device(ZC_AUDIO_BUNDLE);
  start_engine({player_route("r1", "Room", true)});
  engine_->start_bridge();
  ASSERT_TRUE(clock_->settle());
  EXPECT_EQ(default_input(), "com.harkwell.mic");
  EXPECT_EQ(engine_->config().bridge.saved_default_input_uid, "realmic");
  // Loads the settings again from the data directory, which proves that the saved input was
  // written to disk and not just kept in memory.
  EXPECT_EQ(zc_core::config::Config::load_strict(data_dir()).bridge.saved_default_input_uid,
            "realmic");
  const auto driver = engine_->bridge_state()["status"]["driver"];
  EXPECT_EQ(driver["installed"], true);
  EXPECT_EQ(driver["active"], true);
  EXPECT_EQ(driver["route_id"], "r1");

  engine_->stop_bridge();
  EXPECT_EQ(default_input(), "realmic");
  // Once the input is given back the saved value is cleared, so it is set only while the bridge
  // holds the default input.
  EXPECT_EQ(engine_->config().bridge.saved_default_input_uid, std::nullopt);
  EXPECT_EQ(public_devices(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zc_engine::testing
