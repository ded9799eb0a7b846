/*
 * Builds a small simulated machine for each test and drives the bridge manager over it. The
 * process tree and the audio system are filled with the same pids, so a process seen in one can be
 * found in the other, and platform() hands both to the manager together with a manual clock. The
 * helpers that start the manager, change its routes or ask for one more pass wait on that clock,
 * so a test reads the status after the pass it caused. Teardown stops the manager while everything
 * it points to still exists.
 */
#pragma once
// The audio bridge on the simulated audio layer in virtual time: an application "Player"
// (org.example.Player, pid 100) and "Other" (org.example.Other, pid 200) in a fixture tree,
// a real microphone "realmic" as the default input, routes built in one line, and the virtual
// device (the built driver bundle) on request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture_tree.hpp"
#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/bridge/manager.hpp"
#include "zc_capture_macos/sim_audio_system.hpp"

namespace zc_capture_test {

using namespace std::chrono_literals;
namespace bridge = zc_capture_macos::bridge;
using zc_core::config::BridgeRoute;

// The flags are positional: route("r1", "Room", {kPlayer}, false, true) has a web target and mutes
// its sources. Each application id also serves as its display name.
inline BridgeRoute route(std::string id, std::string name, std::vector<std::string> apps,
                         bool app_target = false, bool mute = false, bool enabled = true) {
  BridgeRoute r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.enabled = enabled;
  r.mute_sources = mute;
  for (auto& app : apps) r.sources.emplace_back(zc_core::config::BridgeSourceApp{app, app});
  if (app_target) {
    r.targets.emplace_back(zc_core::config::BridgeTargetApp{"us.zoom.xos", "Meetings", {}});
  } else {
    r.targets.emplace_back(zc_core::config::BridgeTargetWeb{"https://example.org"});
  }
  return r;
}

class BridgeTest : public ::testing::Test {
 protected:
  static constexpr const char* kPlayer = "org.example.Player";
  static constexpr const char* kOther = "org.example.Other";

  void SetUp() override {
    // Each Exec path equals the executable path of a process below, which ties pid 100 to the
    // Player entry.
    tree.entry(kPlayer, "Name=Player\nExec=/opt/player/player\n");
    tree.entry(kOther, "Name=Other\nExec=/opt/other/other\n");
    tree.add(FixtureProc(100, "player", "/opt/player/player"));
    tree.add(FixtureProc(200, "other", "/opt/other/other"));
    player = sim->add_process(100, "player", true, false);
    other = sim->add_process(200, "other", true, false);
    realmic = sim->add_device("realmic", "Real Mic", 2);
    sim->set_default_input(realmic);
  }
  void TearDown() override {
    // A test may never start the manager or may have dropped it already. One that has shut it down
    // itself causes a second call here, which the manager has to accept.
    if (manager) manager->shutdown();
    manager.reset();
  }

  zc_capture_macos::Platform platform() {
    return zc_capture_macos::Platform{sim, clock, tree.sources(),
                                      zc_capture_macos::granted_permission(), 1};
  }
  void install() { sim->install_virtual_device(ZC_AUDIO_BUNDLE); }

  // Starts the bridge and waits for its first pass.
  void start(std::vector<BridgeRoute> routes, std::optional<std::string> saved = std::nullopt) {
    // The callback keeps a pointer to the fixture, so the manager must not outlive it.
    manager = bridge::BridgeManager::start(
        platform(), std::move(routes), std::move(saved),
        [this](const std::optional<std::string>& uid) { saved_calls.push_back(uid); });
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(clock->settle());
  }
  void set_routes(std::vector<BridgeRoute> routes) {
    manager->set_routes(std::move(routes));
    ASSERT_TRUE(clock->settle());
  }
  // One more pass, 1.5 s later.
  void pass() { ASSERT_TRUE(clock->step(1500ms)); }

  std::optional<std::string> default_uid() { return bridge::default_input_uid(*sim); }
  std::size_t public_devices() {
    std::size_t n = 0;
    // Adds one for each match. A device without a uid stops at the first operand and counts as
    // zero.
    for (const auto& d : sim->devices()) n += d.uid && d.uid->starts_with("com.harkwell.bridge.");
    return n;
  }

  FixtureTree tree;
  std::shared_ptr<zc_capture_macos::SimAudioSystem> sim =
      std::make_shared<zc_capture_macos::SimAudioSystem>();
  std::shared_ptr<zc_capture_macos::ManualClock> clock =
      std::make_shared<zc_capture_macos::ManualClock>();
  zc_capture_macos::AudioObjectId player = 0, other = 0, realmic = 0;
  std::shared_ptr<bridge::BridgeManager> manager;
  // Declared after the manager and so destroyed before it, which is why TearDown drops the manager
  // explicitly.
  std::vector<std::optional<std::string>> saved_calls;
};

}  // namespace zc_capture_test
