// The bridge manager and its supervisor's passes on the simulated layer, in virtual time: public
// devices per route, errors, PCM listeners, stale objects, readers and shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/pcm_tap.hpp"
#include "bridge_fixture.hpp"
#include "zc_capture_macos/bridge/supervisor.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_capture_test {
namespace {

using zc_capture_macos::SimAudioSystem;
using Step = SimAudioSystem::Step;

class BridgePass : public BridgeTest {
 protected:
  bridge::BridgeStatus status() { return manager->status(); }
  // Finds taps by their exact name, which carries the route's id. The entries are copies, so call
  // it again after a pass to see the new state.
  std::vector<SimAudioSystem::TapInfo> taps_named(const std::string& name) {
    std::vector<SimAudioSystem::TapInfo> out;
    for (auto& t : sim->taps())
      if (t.description.name == name) out.push_back(t);
    return out;
  }
  // The name of the first device with this uid; nullopt means that no such device exists.
  std::optional<std::string> device_name_of(const std::string& uid) {
    for (const auto& d : sim->devices())
      if (d.uid == uid) return d.name;
    return std::nullopt;
  }
};

TEST_F(BridgePass, RouteWithoutRunningSourcesIsLiveAndWrittenInOrder) {
  start({route("r1", "Room", {"org.example.Missing"})});
  const auto s = status();
  ASSERT_EQ(s.routes.size(), 1u);
  // A route counts as live once its device and tap exist. Its application is not running, so the
  // tap simply has no processes.
  EXPECT_TRUE(s.routes[0].live);
  EXPECT_TRUE(s.routes[0].sources_running.empty());
  EXPECT_EQ(s.default_input_uid, "realmic");
  ASSERT_EQ(taps_named("Harkwell bridge r1").size(), 1u);
  EXPECT_TRUE(taps_named("Harkwell bridge r1")[0].description.processes.empty());
  // Compares the whole text, which fixes the order of the keys and shows a missing error as null
  // instead of leaving it out.
  EXPECT_EQ(zc_core::json::to_compact(s.routes[0]),
            R"({"id":"r1","device_uid":"com.harkwell.bridge.r1",)"
            R"("device_name":"Harkwell 音频桥 · Room","live":true,"sources_running":[],)"
            R"("error":null})");
  EXPECT_EQ(zc_core::json::to_compact(s.driver),
            R"({"feed_peak":0.0,"installed":false,"version":null,"active":false,)"
            R"("route_id":null,"clients":[],"error":null})");
}

TEST_F(BridgePass, RouteChangesRetargetRenameRebuildAndDisableClear) {
  start({route("r1", "Room", {kPlayer})});
  auto taps = taps_named("Harkwell bridge r1");
  ASSERT_EQ(taps.size(), 1u);
  const auto first = taps[0].id;
  EXPECT_EQ(taps[0].description.processes, std::vector{player});
  EXPECT_TRUE(taps[0].description.stereo);
  EXPECT_EQ(device_name_of("com.harkwell.bridge.r1"), "Harkwell 音频桥 · Room");
  EXPECT_EQ(status().routes[0].sources_running, std::vector<std::string>{kPlayer});

  // One edit of the route and what the tap and device must look like after it.
  struct Change {
    const char* what;
    BridgeRoute route;
    bool rebuilt;
    std::vector<zc_capture_macos::AudioObjectId> processes;
    bool muted;
    std::string name;
  };
  // Order matters, since each change applies to what the one before left. The second lists Other
  // first and Player twice, yet the tap holds each process once, Player first. The last two give
  // the same device name, but going from "  Hall " to "Hall" still rebuilds, because the name's
  // raw text differs.
  const std::vector<Change> changes = {
      {"mute in place",
       route("r1", "Room", {kPlayer}, false, true),
       false,
       {player},
       true,
       "Harkwell 音频桥 · Room"},
      {"another source in place",
       route("r1", "Room", {kOther, kPlayer, kPlayer}, false, true),
       false,
       {player, other},
       true,
       "Harkwell 音频桥 · Room"},
      {"rename rebuilds, trimmed",
       route("r1", "  Hall ", {kPlayer}),
       true,
       {player},
       false,
       "Harkwell 音频桥 · Hall"},
      {"blanks alone rebuild",
       route("r1", "Hall", {kPlayer}),
       true,
       {player},
       false,
       "Harkwell 音频桥 · Hall"},
  };
  auto current = first;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    set_routes({c.route});
    taps = taps_named("Harkwell bridge r1");
    ASSERT_EQ(taps.size(), 1u);
    // A tap that was created anew has a new id, while one updated in place keeps it.
    EXPECT_EQ(taps[0].id != current, c.rebuilt);
    current = taps[0].id;
    EXPECT_EQ(taps[0].description.processes, c.processes);
    EXPECT_EQ(taps[0].description.muted, c.muted);
    EXPECT_EQ(device_name_of("com.harkwell.bridge.r1"), c.name);
    // A rebuild must replace the old device, not leave it beside the new one.
    EXPECT_EQ(public_devices(), 1u);
  }
  // A pass that finds nothing changed must not write the description again, so the count has to
  // stand still.
  const auto writes = taps_named("Harkwell bridge r1")[0].description_writes;
  pass();
  EXPECT_EQ(taps_named("Harkwell bridge r1")[0].description_writes, writes) << "steady pass";

  // The last flag disables the route. It then leaves the status too, instead of staying there as
  // not live.
  set_routes({route("r1", "Hall", {kPlayer}, false, false, false)});
  EXPECT_TRUE(status().routes.empty());
  EXPECT_EQ(public_devices(), 0u);
  EXPECT_TRUE(sim->taps().empty());
}

TEST_F(BridgePass, RepeatedErrorIsLoggedOnceAndShownEachPass) {
  zc_test::LogCapture log;
  // The failure stays in force until it is cleared or replaced, so each pass below runs into it
  // again.
  sim->fail(Step::CreateTap, 7);
  start({route("r1", "Room", {kPlayer}), route("r2", "Other", {kOther})});
  pass();
  pass();
  auto s = status();
  ASSERT_EQ(s.routes.size(), 2u);
  EXPECT_FALSE(s.routes[0].live);
  EXPECT_EQ(s.routes[0].error, "create bridge tap: simulated failure (7)");
  // Three passes have failed by now, the one in start() and two more, with a single log line
  // between them.
  EXPECT_EQ(log.count("audio bridge route failed route=r1"), 1u);

  // The code is part of the error text, so 8 in place of 7 makes a new message and is logged
  // again.
  sim->fail(Step::CreateTap, 8);
  pass();
  EXPECT_EQ(log.count("audio bridge route failed route=r1"), 2u) << "a different error";
  sim->clear(Step::CreateTap);
  pass();
  s = status();
  EXPECT_TRUE(s.routes[0].live);
  EXPECT_EQ(s.routes[0].error, std::nullopt);

  // A failed retarget keeps the device and tries again; the same error after a success is new.
  sim->fail(Step::WriteTapDescription, 8);
  // Muting r1 forces a write of its tap description. r2 is unchanged, needs no write and so does
  // not meet the failure.
  set_routes({route("r1", "Room", {kPlayer}, false, true), route("r2", "Other", {kOther})});
  pass();
  s = status();
  EXPECT_TRUE(s.routes[0].live);
  EXPECT_EQ(s.routes[0].error, "update bridge tap: simulated failure (8)");
  // One line each for creation with 7, creation with 8 and the failed update; the second failing
  // update adds none.
  EXPECT_EQ(log.count("audio bridge route failed route=r1"), 3u);
  EXPECT_EQ(log.count("audio bridge route failed route=r2"), 2u) << "r2 failed on its own";
}

TEST_F(BridgePass, ListAppsFailingEmptiesTheSources) {
  start({route("r1", "Room", {kPlayer})});
  // Player is still running, but it can no longer be listed. The route must keep its device and
  // empty its tap, not hold on to the old process.
  sim->fail(Step::ProcessList);
  pass();
  const auto s = status();
  EXPECT_TRUE(s.routes[0].live);
  EXPECT_TRUE(s.routes[0].sources_running.empty());
  EXPECT_TRUE(taps_named("Harkwell bridge r1")[0].description.processes.empty());
}

// Collects one listener's samples.
struct Heard {
  // Samples can arrive on a thread other than the test's, so both sides take this lock.
  std::mutex mu;
  std::vector<std::int16_t> samples;
  // The callback points to this object, which has to outlive any delivery to it.
  bridge::PcmCallback callback() {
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

TEST_F(BridgePass, TwoListenersShareOnePcmTap) {
  start({route("r1", "Room", {kPlayer}), route("off", "Off", {kPlayer}, false, false, false)});
  Heard a, b, nobody;
  // Ids count up from 1 over all listeners, whatever their route. Listening on the disabled route
  // also gets an id but never receives a sample.
  EXPECT_EQ(manager->listen_pcm("r1", a.callback()), 1u);
  EXPECT_EQ(manager->listen_pcm("r1", b.callback()), 2u);
  EXPECT_EQ(manager->listen_pcm("off", nobody.callback()), 3u);
  ASSERT_TRUE(clock->settle());
  // The PCM tap goes by another name, so the route's own tap is still the only one found here.
  EXPECT_EQ(taps_named("Harkwell bridge r1").size(), 1u);
  EXPECT_EQ(sim->taps().size(), 2u) << "the route's tap and one PCM tap";

  sim->play(player, std::vector<float>(4800, 0.5f));
  sim->run_cycles(10);
  // Delivery runs in real time, not on the manual clock, so this polls for up to 200 * 10 ms = 2
  // s.
  for (int i = 0; i < 200 && (a.size() < 4800 || b.size() < 4800); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    // Takes both locks at once. size() locks the same mutex and must not be called inside this
    // block.
    std::scoped_lock lock(a.mu, b.mu);
    ASSERT_GE(a.samples.size(), 4800u);
    EXPECT_EQ(a.samples, b.samples);
    // 0.5 * 32767 = 16383.5, and the fraction is cut off.
    EXPECT_EQ(a.samples[100], 16383);
  }
  EXPECT_EQ(nobody.size(), 0u);

  manager->unlisten_pcm(99);  // unknown: nothing changes
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(sim->taps().size(), 2u);
  manager->unlisten_pcm(1);
  manager->unlisten_pcm(2);
  ASSERT_TRUE(clock->settle());
  // The shared tap goes with its last listener, while the route's own tap stays.
  EXPECT_EQ(sim->taps().size(), 1u);
}

TEST(BridgePcm, ConversionClampsAndTruncates) {
  const std::vector<float> in = {0.0f, 1.0f, -1.0f, 2.0f, -3.0f, 0.5f, -0.5f, 1e-5f, std::nanf("")};
  // to_s16 gets a bare pointer, so the output must already have room for every input sample.
  std::vector<std::int16_t> out(in.size());
  bridge::to_s16(in, out.data());
  // The scale is 32767 on both sides, so -1 gives -32767 and -32768 does not occur. 2 and -3 are
  // clamped first, 1e-5 becomes 0.33 and is cut to 0, and NaN turns into silence.
  EXPECT_EQ(out, (std::vector<std::int16_t>{0, 32767, -32767, 32767, -32767, 16383, -16383, 0, 0}));
}

TEST_F(BridgePass, PcmFromAnotherRateIsResampled) {
  Heard heard;
  // Built by hand, without a manager, so that deliver() runs directly in the test.
  auto registry = std::make_shared<bridge::ListenerRegistry>();
  registry->listeners.emplace(1, std::make_pair("r1", heard.callback()));
  // A listener of another route with an empty callback: a delivery for r1 has to pass it over.
  registry->listeners.emplace(2, std::make_pair("r2", bridge::PcmCallback{}));
  bridge::PcmDelivery delivery;
  delivery.route_id = "r1";
  delivery.registry = registry;
  delivery.deliver(std::vector<float>(44100, 0.25f), 44100);
  delivery.deliver(std::vector<float>(4800, 0.25f), 48000);
  // One second at 44100 Hz becomes about 48000 samples, and the 4800 at 48000 Hz keep their
  // number. The margin of 1200 samples, 25 ms, allows for what a resampler holds back.
  EXPECT_NEAR(double(heard.size()), 48000 + 4800, 1200);
  delivery.deliver(std::vector<float>(10, 0.25f), 0);  // no resampler for it: dropped
}

TEST_F(BridgePass, StartRemovesWhatAKilledRunLeft) {
  zc_test::LogCapture log;
  sim->add_device("com.harkwell.bridge.old", "Harkwell 音频桥 · Old", 2);
  sim->add_device("com.harkwell.feed.x", "not ours", 2);
  const auto tap = sim->create_tap({{}, true, false, "Harkwell bridge old"});
  sim->create_tap({{}, true, false, "bridge-pcm-old"});
  EXPECT_EQ(bridge::cleanup_stale(*sim), 2u);
  EXPECT_EQ(log.count("removed stale audio bridge devices count=2"), 1u);
  EXPECT_EQ(public_devices(), 0u);
  for (const auto& t : sim->taps()) EXPECT_NE(t.id, tap);
  // The tap left over is "bridge-pcm-old", whose name does not begin like that of a route's tap.
  EXPECT_EQ(sim->taps().size(), 1u);
  // A second call finds nothing more to remove.
  EXPECT_EQ(bridge::cleanup_stale(*sim), 0u);
}

TEST_F(BridgePass, ReadersGroupProcessesByApplication) {
  // A second process with the same executable path as pid 200, so both belong to one application.
  const auto other_helper = sim->add_process(201, "other", false, true);
  tree.add(FixtureProc(201, "other", "/opt/other/other"));
  sim->set_running(other, true, true);
  sim->set_reading(other, {realmic});
  sim->set_reading(other_helper, {realmic});
  // Has the pid that platform() passes as its last value. It reads the microphone too, yet must
  // not be listed.
  const auto self = sim->add_process(1, "us", false, true);
  sim->set_reading(self, {realmic});
  // Readers are collected even without a route.
  start({});
  const auto readers = status().readers;
  ASSERT_EQ(readers.size(), 1u);
  // Both pids fold into one entry, and the device they share is named once.
  EXPECT_EQ(zc_core::json::to_compact(readers),
            R"([{"app_id":"org.example.Other","bundle_id":"org.example.Other","name":"Other",)"
            R"("pids":[200,201],"device_uids":["realmic"]}])");
}

TEST_F(BridgePass, ShutdownTwiceLeavesNothing) {
  start({route("r1", "Room", {kPlayer})});
  Heard heard;
  manager->listen_pcm("r1", heard.callback());
  ASSERT_TRUE(clock->settle());
  // Shows that there was something to release, which gives the zero below its meaning.
  EXPECT_GT(sim->live_objects(), 0u);
  manager->shutdown();
  // Checked without waiting on the clock: shutdown() has to release everything before it returns.
  EXPECT_EQ(sim->live_objects(), 0u);
  EXPECT_EQ(public_devices(), 0u);
  manager->shutdown();
  // Waking a manager that has been shut down must do nothing, like the second shutdown.
  manager->wake();
  EXPECT_EQ(status().routes.size(), 1u) << "the last snapshot stays";
  // Dropped here, while the object that the listener's callback points to still exists.
  manager.reset();
}

}  // namespace
}  // namespace zc_capture_test
