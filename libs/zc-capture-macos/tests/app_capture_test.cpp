// The application capture supervisor on the simulated layer, in virtual time.
#include <gtest/gtest.h>

#include "capture_recorder.hpp"
#include "fixture_tree.hpp"
#include "zc_capture_macos/capture.hpp"
#include "zc_capture_macos/sim_audio_system.hpp"

namespace zc_capture_test {
namespace {

using namespace zc_capture_macos;
using namespace std::chrono_literals;
using capture::AppCapture;
using Step = SimAudioSystem::Step;
constexpr const char* kApp = "org.example.App";
constexpr const char* kScope =
    "/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.App-100.scope";

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    t.entry(kApp, "Name=Example\nExec=/opt/app/app\n");
    t.add(FixtureProc(100, "app", "/opt/app/app").in(kScope));
    t.add(FixtureProc(101, "app-helper", "/opt/app/helper").in(kScope).started(2000));
  }
  Platform platform() { return Platform{sim, clock, t.sources(), granted_permission(), 1}; }
  AppCapture start(bool mute = false) {
    auto capture = AppCapture::start(platform(), kApp, mute, 48000, rec.sink(), rec.events());
    EXPECT_TRUE(clock->settle());
    return capture;
  }
  // Moves virtual time on in steps of 2 s (one scan each) and lets the supervisor turn.
  void scans(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(clock->step(2s));
  }
  // Hands a 10 ms cycle of `value` to one tap and waits until the sink has it (or not).
  void deliver(AudioObjectId tap, float value) {
    const std::vector<float> cycle(480, value);
    const AudioBuffer buffer{1, 480 * 4, cycle.data()};
    sim->deliver(tap, std::span(&buffer, 1));
  }
  std::vector<AudioObjectId> tap_ids() {
    std::vector<AudioObjectId> ids;
    for (const auto& tap : sim->taps()) ids.push_back(tap.id);
    return ids;
  }

  FixtureTree t;
  std::shared_ptr<SimAudioSystem> sim = std::make_shared<SimAudioSystem>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CaptureRecorder rec;
};

TEST_F(Supervisor, StartNeedsTheAppListed) {
  try {
    AppCapture::start(platform(), "org.example.Nope", false, 16000, rec.sink(), rec.events());
    FAIL() << "started";
  } catch (const zc_core::Error& e) {
    EXPECT_STREQ(e.what(), "app org.example.Nope is not running");
  }
  sim->fail(Step::ProcessList, 3);
  try {
    AppCapture::start(platform(), kApp, false, 16000, rec.sink(), rec.events());
    FAIL() << "started";
  } catch (const zc_core::Error& e) {
    EXPECT_STREQ(e.what(), "process list: simulated failure (3)");
  }
  EXPECT_TRUE(sim->taps().empty());
}

TEST_F(Supervisor, FollowsTheProcessSetWithOneTapAtATime) {
  const auto first = sim->add_process(100, "app", true, false);
  auto capture = start();
  EXPECT_EQ(rec.events_seen(), std::vector<CaptureEvent>{{CaptureEvent::Started{{first}}}});
  const AudioObjectId old_tap = tap_ids().at(0);

  const auto second = sim->add_process(101, "app", true, false);
  scans(1);
  ASSERT_EQ(rec.events_seen().size(), 2u);
  EXPECT_EQ(rec.events_seen()[1], CaptureEvent{CaptureEvent::Retapped{"process_set_changed"}});
  const auto taps = sim->taps();
  ASSERT_EQ(taps.size(), 2u);
  const AudioObjectId new_tap = taps[1].id;
  EXPECT_EQ(taps[1].description.processes, (std::vector<AudioObjectId>{first, second}));

  // The old tap is heard until the new one delivers; from then on only the new one.
  deliver(old_tap, 0.1f);
  ASSERT_TRUE(rec.wait_samples(480));
  deliver(new_tap, 0.2f);
  ASSERT_TRUE(rec.wait_samples(960));
  deliver(old_tap, 0.3f);
  deliver(new_tap, 0.4f);
  ASSERT_TRUE(rec.wait_samples(1440));
  // The retired tap goes at the next turn, and its pump with it: what it was still handing on
  // has arrived by then, or never will.
  ASSERT_TRUE(clock->step(200ms));
  EXPECT_EQ(tap_ids(), std::vector<AudioObjectId>{new_tap});
  const auto s = rec.samples();
  ASSERT_EQ(s.size(), 1440u);
  EXPECT_EQ(s[0], 0.1f);
  EXPECT_EQ(s[480], 0.2f);
  EXPECT_EQ(s[960], 0.4f);

  // Without processes the tap goes, silently; it comes back with them.
  sim->remove_process(first);
  sim->remove_process(second);
  scans(1);
  EXPECT_TRUE(sim->taps().empty());
  EXPECT_EQ(rec.events_seen().size(), 2u);
  const auto again = sim->add_process(101, "app", false, false);
  ASSERT_TRUE(clock->step(200ms));
  EXPECT_EQ(rec.events_seen().back(), CaptureEvent{CaptureEvent::Started{{again}}});
}

TEST_F(Supervisor, ATapThatNeverRunsIsReplacedOnlyWhileTheAppPlays) {
  const auto process = sim->add_process(100, "app", false, false);
  auto capture = start();
  scans(3);  // not playing: never stalled
  EXPECT_EQ(rec.count<CaptureEvent::Retapped>(), 0u);

  sim->set_running(process, true, false);
  scans(1);
  ASSERT_EQ(rec.count<CaptureEvent::Retapped>(), 1u);
  EXPECT_TRUE(rec.wait_event(
      [](const CaptureEvent& e) {
        return e == CaptureEvent{CaptureEvent::Retapped{"tap_stalled"}};
      },
      0ms));
  // Nothing was ever heard more than 3 s after the start: reported once.
  EXPECT_EQ(rec.count<CaptureEvent::PermissionSuspected>(), 1u);
  scans(3);
  EXPECT_EQ(rec.count<CaptureEvent::PermissionSuspected>(), 1u);

  // A changed set and a stall at once: the set change is the reason.
  sim->add_process(101, "app", true, false);
  scans(1);
  EXPECT_EQ(rec.events_seen().back(), CaptureEvent{CaptureEvent::Retapped{"process_set_changed"}});
}

TEST_F(Supervisor, SilenceFromAPlayingAppIsReportedOnceAndIsNoStall) {
  sim->add_process(100, "app", true, false);
  auto capture = start();
  for (int i = 0; i < 6; ++i) {
    const std::size_t had = rec.size();
    sim->run_cycles(1);  // digital silence
    ASSERT_TRUE(rec.wait_samples(had + 480));
    ASSERT_TRUE(clock->step(1s));
    if (i < 2) {
      EXPECT_EQ(rec.count<CaptureEvent::PermissionSuspected>(), 0u) << i;
    }
  }
  EXPECT_EQ(rec.count<CaptureEvent::PermissionSuspected>(), 1u);
  EXPECT_EQ(rec.count<CaptureEvent::Retapped>(), 0u);
}

TEST_F(Supervisor, AnAppGoneForMoreThanThirtySecondsIsReportedEveryThirtySeconds) {
  const auto process = sim->add_process(100, "app", true, false);
  auto capture = start();
  sim->remove_process(process);
  // Its processes end: no longer in the listing, not even through its scope.
  std::filesystem::remove_all(t.proc() / "100");
  std::filesystem::remove_all(t.proc() / "101");
  scans(1);   // the first scan that misses it
  scans(15);  // 30 s later: not yet more than 30 s
  EXPECT_EQ(rec.count<CaptureEvent::AppGone>(), 0u);
  scans(1);
  EXPECT_EQ(rec.count<CaptureEvent::AppGone>(), 1u);
  EXPECT_EQ(sim->taps().size(), 1u);  // the last tap is kept
  // Absence counts again from the next scan that misses it.
  scans(16);
  EXPECT_EQ(rec.count<CaptureEvent::AppGone>(), 1u);
  scans(1);
  EXPECT_EQ(rec.count<CaptureEvent::AppGone>(), 2u);
}

TEST_F(Supervisor, AnOutageIsReportedOnceAtEachEndAndTheAppIsTappedAgain) {
  const auto process = sim->add_process(100, "app", true, false);
  auto capture = start();
  ASSERT_EQ(rec.events_seen().size(), 1u);  // Started
  const struct {
    const char* name;
    bool server_lost;   // the layer lost its server: taps made before are cut off from it
    bool lookups_fail;  // and the server stays away for a while
    std::string message;
  } cases[] = {
      {"the server is away", true, true, "connection lost: simulated failure (11)"},
      {"the server restarted between two scans", true, false,
       "connection lost: simulated failure (11)"},
      {"the application list cannot be read", false, true, "process list: simulated failure (6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = rec.events_seen().size();
    const AudioObjectId lost_tap = tap_ids().at(0);
    if (c.server_lost) sim->lose_service(11);
    if (c.lookups_fail) {
      sim->fail(Step::ProcessList, 6);
      scans(20);  // 40 s away: reported once, and the application is not "gone"
      ASSERT_EQ(rec.events_seen().size(), before + 1);
      EXPECT_EQ(rec.events_seen().back(), CaptureEvent{CaptureEvent::SourceLost{c.message}});
      // The lost tap stays: cut off, its silence keeps the recording's time running.
      EXPECT_EQ(tap_ids(), std::vector<AudioObjectId>{lost_tap});
      sim->clear(Step::ProcessList);
    }
    // Back at the next turn once the server answers, at once after a quick restart.
    ASSERT_TRUE(clock->step(200ms));
    const auto events = rec.events_seen();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before], CaptureEvent{CaptureEvent::SourceLost{c.message}});
    EXPECT_EQ(events[before + 1], CaptureEvent{CaptureEvent::SourceBack{}});
    // A new tap, heard from its first block on; the lost one goes at the next turn.
    const auto taps = tap_ids();
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_EQ(taps[0], lost_tap);
    const std::size_t had = rec.size();
    deliver(taps[1], 0.25f);
    ASSERT_TRUE(rec.wait_samples(had + 480));
    EXPECT_EQ(rec.samples().back(), 0.25f);
    ASSERT_TRUE(clock->step(200ms));
    EXPECT_EQ(tap_ids(), std::vector<AudioObjectId>{taps[1]});
  }
  sim->set_running(process, false, false);  // quiet, so that no stall is looked for
  scans(3);
  EXPECT_EQ(rec.events_seen().size(), 7u);  // nothing more once it is back
}

TEST_F(Supervisor, MuteReachesCurrentAndRetiredTapsInPlace) {
  const auto first = sim->add_process(100, "app", true, false);
  auto capture = start();
  sim->add_process(101, "app", true, false);
  scans(1);  // a retired tap and a current one
  ASSERT_EQ(sim->taps().size(), 2u);
  capture.set_mute_playback(true);
  EXPECT_TRUE(capture.mute_playback());
  ASSERT_TRUE(clock->settle());
  for (const auto& tap : sim->taps()) {
    EXPECT_TRUE(tap.description.muted);
    EXPECT_EQ(tap.description_writes, 1u);
  }
  EXPECT_EQ(sim->taps().size(), 2u);  // no new tap

  sim->fail(Step::WriteTapDescription, 4);
  capture.set_mute_playback(false);
  ASSERT_TRUE(clock->settle());
  sim->clear(Step::WriteTapDescription);
  sim->fail(Step::ReadTapDescription, 6);
  capture.set_mute_playback(true);
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(rec.count<CaptureEvent::Error>(), 4u);
  EXPECT_TRUE(rec.wait_event(
      [](const CaptureEvent& e) {
        return e == CaptureEvent{CaptureEvent::Error{
                        "could not change playback: update tap: simulated failure (4)"}};
      },
      0ms));
  EXPECT_TRUE(rec.wait_event(
      [](const CaptureEvent& e) {
        return e == CaptureEvent{CaptureEvent::Error{
                        "could not change playback: tap description: simulated failure (6)"}};
      },
      0ms));
  // The capture goes on: a new tap made now is muted from the start.
  sim->clear(Step::ReadTapDescription);
  sim->remove_process(first);
  scans(1);
  EXPECT_TRUE(sim->taps().back().description.muted);
}

TEST_F(Supervisor, FailedTapsAndListingsAreReportedAndTriedAgain) {
  sim->add_process(100, "app", true, false);
  sim->fail(Step::CreateTap, 2);
  auto capture = start();
  EXPECT_EQ(rec.events_seen().front(),
            CaptureEvent{CaptureEvent::Error{
                "could not attach to app audio: create tap: simulated failure (2)"}});
  sim->clear(Step::CreateTap);
  // A listing that fails loses the source (the server is unreachable) until a tap is made again.
  sim->fail(Step::ProcessList, 8);
  ASSERT_TRUE(clock->step(200ms));
  EXPECT_EQ(rec.events_seen().back(),
            CaptureEvent{CaptureEvent::SourceLost{"process list: simulated failure (8)"}});
  sim->clear(Step::ProcessList);
  ASSERT_TRUE(clock->step(200ms));
  EXPECT_EQ(rec.events_seen().back(), CaptureEvent{CaptureEvent::SourceBack{}});
  sim->add_process(101, "app", true, false);
  sim->fail(Step::TapDevice, 9);
  scans(1);
  EXPECT_EQ(
      rec.events_seen().back(),
      CaptureEvent{CaptureEvent::Error{"retap failed: aggregate device: simulated failure (9)"}});
}

TEST_F(Supervisor, DroppingReturnsAtOnceAndNothingIsDeliveredAfterTheTeardown) {
  const auto process = sim->add_process(100, "app", true, false);
  {
    auto capture = start();
    sim->play(process, std::vector<float>(480, 0.5f));
    sim->run_cycles(1);
    ASSERT_TRUE(rec.wait_samples(480));
  }
  // The supervisor tears the taps down on its own, pumps first.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (sim->live_objects() != 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(sim->live_objects(), 0u);
  sim->play(process, std::vector<float>(480, 0.5f));
  sim->run_cycles(1);
  EXPECT_EQ(rec.size(), 480u);
}

// At ten times real speed the simulation plays ten seconds of sound a second, resampled.
TEST(SimSpeed, PlaysGivenSoundFasterThanRealTime) {
  FixtureTree t;
  auto sim = std::make_shared<SimAudioSystem>(10.0);
  const auto process = sim->add_process(42, "player", true, false);
  sim->play(process, std::vector<float>(48000 * 3, 0.25f));
  CaptureRecorder rec;
  auto capture =
      AppCapture::start(Platform{sim, steady_clock(), t.sources(), granted_permission(), 1},
                        "pid:42", false, 16000, rec.sink(), rec.events());
  ASSERT_TRUE(rec.wait_samples(1, 5s));
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec.wait_samples(rec.size() + 16000 * 2, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);  // 2 s of sound: 0.2 s at 10x
}

}  // namespace
}  // namespace zc_capture_test
