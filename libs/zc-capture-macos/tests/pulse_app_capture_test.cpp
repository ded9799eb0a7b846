// Application capture against a private sound server.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "audio_checks.hpp"
#include "capture_recorder.hpp"
#include "pulse_fixture.hpp"
#include "zc_capture_macos/capture.hpp"

namespace zc_capture_test {
namespace {

using namespace std::chrono_literals;
using zc_capture_macos::capture::AppCapture;
constexpr std::size_t kRate = 16000;

class PulseAppCapture : public PulseTest {};
INSTANTIATE_TEST_SUITE_P(Servers, PulseAppCapture, ::testing::ValuesIn(zc_test::kServerKinds),
                         server_param_name);

std::vector<float> slice(const std::vector<float>& s, std::size_t from, std::size_t n) {
  from = std::min(from, s.size());
  return {s.begin() + static_cast<std::ptrdiff_t>(from),
          s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), from + n))};
}

bool has_pid(const AppAudioInfo& app, pid_t pid) {
  return std::find(app.pids.begin(), app.pids.end(), pid) != app.pids.end();
}

TEST_P(PulseAppCapture, ToneArrivesAtTheAskedRateWithItsPitchAndLevel) {
  auto player = play({"--latency-ms", "200", "--amplitude", "0.5", "tone", "1000"});
  const auto app = wait_playing(player.pid());
  ASSERT_TRUE(app);
  // Without an installed application a process is listed by its id and the name it gave the
  // server.
  EXPECT_EQ(app->app_id, "pid:" + std::to_string(player.pid()));
  EXPECT_EQ(app->name, "zc_pulse_player");
  CaptureRecorder rec;
  auto capture = AppCapture::start(platform_, app->app_id, false, kRate, rec.sink(), rec.events());
  const auto first = rec.wait_sound(kRate + kRate / 2);
  ASSERT_TRUE(first);
  const auto tone = slice(rec.samples(), *first + kRate / 2, kRate);
  EXPECT_NEAR(tone_frequency(tone, kRate, 900, 1100), 1000.0, 2.0);
  EXPECT_NEAR(steady_level_db(tone, kRate), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
  EXPECT_LE(rec.largest_call(), kRate / 10);  // blocks of at most 100 ms
  ASSERT_FALSE(rec.events_seen().empty());
  EXPECT_TRUE(std::holds_alternative<CaptureEvent::Started>(rec.events_seen().front().value));
}

TEST_P(PulseAppCapture, PlayerWithADesktopEntryListsUnderItAndASecondProcessRetaps) {
  add_player_entry("org.example.Player", "Example Player");
  auto first_player = play({"--latency-ms", "200", "tone", "440"});
  const auto app = wait_app([&](const AppAudioInfo& a) {
    return a.app_id == "org.example.Player" && a.is_emitting && has_pid(a, first_player.pid());
  });
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "Example Player");
  EXPECT_EQ(app->bundle_id, "org.example.Player");
  EXPECT_EQ(app->bundle_path, (apps_dir_ / "org.example.Player.desktop").string());
  EXPECT_EQ(app->process_objs.size(), 1u);

  CaptureRecorder rec;
  auto capture = AppCapture::start(platform_, app->app_id, false, kRate, rec.sink(), rec.events());
  ASSERT_TRUE(rec.wait_for<CaptureEvent::Started>());
  auto second_player = play({"--latency-ms", "200", "tone", "1000"});
  ASSERT_TRUE(rec.wait_event(
      [](const CaptureEvent& e) {
        return e == CaptureEvent{CaptureEvent::Retapped{"process_set_changed"}};
      },
      6s));
  // Both processes come to be heard through the new tap (the second one once it plays).
  bool both = false;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!both && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    const auto s = rec.samples();
    const auto last = slice(s, s.size() - std::min<std::size_t>(s.size(), kRate / 2), kRate / 2);
    both = tone_share(last, 440, kRate) > 0.2 && tone_share(last, 1000, kRate) > 0.2;
  }
  EXPECT_TRUE(both);
}

TEST_P(PulseAppCapture, TwoStreamsOfOneProcessAreBothHeard) {
  auto player = play({"--latency-ms", "200", "--amplitude", "0.3", "tone", "440", "1000"});
  const auto app = wait_playing(player.pid());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->process_objs.size(), 1u);
  CaptureRecorder rec;
  auto capture = AppCapture::start(platform_, app->app_id, false, kRate, rec.sink(), rec.events());
  ASSERT_TRUE(rec.wait_sound(kRate / 2));
  // Each alone would give half of the power of a second of the mix; a stream not heard would give
  // none. (Each stream's monitor starts on its own: on PipeWire, when its session manager has
  // linked it, which on a busy machine can be a second after the other.)
  double low = 0, high = 0;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while ((low <= 0.2 || high <= 0.2) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    const auto s = rec.samples();
    const auto mix = slice(s, s.size() - std::min<std::size_t>(s.size(), kRate), kRate);
    low = tone_share(mix, 440, kRate);
    high = tone_share(mix, 1000, kRate);
  }
  EXPECT_GT(low, 0.2);
  EXPECT_GT(high, 0.2);
}

TEST_P(PulseAppCapture, AStreamThatComesAndGoesLeavesTheOtherWhole) {
  // Alone, the first stream is handed on as it arrives; beside a second the two are mixed, and
  // once that one ends the first is alone again. Its tone goes on throughout: at most a cushion's
  // silence where the mixing begins, and what the mix held goes on at once where it ends.
  auto player = play({"--amplitude", "0.3", "--join-ms", "2000", "tone", "440", "1000"});
  const auto app = wait_playing(player.pid());
  ASSERT_TRUE(app);
  CaptureRecorder rec;
  auto capture = AppCapture::start(platform_, app->app_id, false, kRate, rec.sink(), rec.events());
  ASSERT_TRUE(rec.wait_sound(kRate / 2));
  ASSERT_TRUE(rec.wait_samples(rec.size() + kRate / 2));
  const std::size_t before = rec.size();
  ASSERT_EQ(::kill(player.pid(), SIGUSR1), 0);
  const auto last_half_second = [&] {
    const auto s = rec.samples();
    return slice(s, s.size() - std::min<std::size_t>(s.size(), kRate / 2), kRate / 2);
  };
  ASSERT_TRUE(eventually([&] { return tone_share(last_half_second(), 1000, kRate) > 0.2; }))
      << "the second stream is not heard";
  ASSERT_TRUE(eventually([&] { return server_->sink_inputs(player.pid()).size() == 1; }))
      << "the second stream did not end";
  ASSERT_TRUE(rec.wait_samples(rec.size() + kRate));
  const auto s = rec.samples();
  EXPECT_LE(longest_quiet(slice(s, before, s.size() - before), 0.05f), kRate / 10);
  EXPECT_GT(tone_share(last_half_second(), 440, kRate), 0.8);
}

TEST_P(PulseAppCapture, BurstsAcrossPausesKeepTheirSpacing) {
  // Listed through its entry also while its stream is corked.
  add_player_entry("org.example.Bursts", "Bursts");
  // The measure is what the sink played, recorded meanwhile: when the player wrote a burst is not
  // when the server played it. PipeWire starts a resumed stream on a quantum of its graph (256
  // frames here), and on a loaded machine it was seen to play a burst half a second late. The
  // bursts begin once the capture has started and the sink's recorder hears, however long a busy
  // machine takes for either.
  auto player = play({"--wait-go", "1", "--delay-ms", "300", "bursts", "5", "1000", "100", "1000"});
  const auto app = wait_app([&](const AppAudioInfo& a) { return has_pid(a, player.pid()); });
  ASSERT_TRUE(app);
  CaptureRecorder rec;
  auto capture = AppCapture::start(platform_, app->app_id, false, kRate, rec.sink(), rec.events());
  ASSERT_TRUE(rec.wait_for<CaptureEvent::Started>(30s));
  std::promise<void> listening;
  auto heard = std::async(std::launch::async, [this, &listening] {
    return parec("out.monitor", 8.5, [&] { listening.set_value(); });
  });
  ASSERT_EQ(listening.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(::kill(player.pid(), SIGUSR1), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(player.read_line(10s)) << "burst " << i;
  ASSERT_TRUE(eventually([&] { return onsets(rec.samples(), 0.1f, kRate / 5).size() >= 5; }));
  const auto captured = onsets(rec.samples(), 0.1f, kRate / 5);
  const auto played = onsets(heard.get(), 0.1f, 48000 / 5);
  ASSERT_EQ(captured.size(), 5u);
  ASSERT_EQ(played.size(), 5u);
  // A resumed stream is placed by the arrival of its first delivery, a fragment of 20 ms on both
  // servers: its sound began at most that long before.
  for (std::size_t i = 1; i < captured.size(); ++i) {
    const double gap_ms = static_cast<double>(captured[i] - captured[i - 1]) * 1000.0 / kRate;
    const double played_ms = static_cast<double>(played[i] - played[i - 1]) * 1000.0 / 48000;
    EXPECT_NEAR(gap_ms, played_ms, 20.0) << "between bursts " << i - 1 << " and " << i;
  }
}

TEST_P(PulseAppCapture, MovingThePlayerToAnotherSinkLosesAtMostATenthOfASecond) {
  server_->pactl({"load-module", "module-null-sink", "sink_name=other", "rate=48000"});
  auto keeper = keep_busy("other");
  auto player = play({"--amplitude", "0.5", "tone", "1000"});
  const auto app = wait_playing(player.pid());
  ASSERT_TRUE(app);
  CaptureRecorder rec;
  auto capture = AppCapture::start(platform_, app->app_id, false, kRate, rec.sink(), rec.events());
  ASSERT_TRUE(rec.wait_sound(kRate));
  ASSERT_TRUE(rec.wait_samples(rec.size() + kRate));  // a second of steady capture first
  const auto inputs = server_->sink_inputs(player.pid());
  ASSERT_EQ(inputs.size(), 1u);
  const std::size_t before = rec.size();
  server_->pactl({"move-sink-input", std::to_string(inputs[0]), "other"});
  ASSERT_TRUE(rec.wait_samples(before + 2 * kRate));
  const auto around = slice(rec.samples(), before - kRate / 4, 2 * kRate);
  EXPECT_LE(longest_quiet(around, 0.05f), kRate / 10);
  EXPECT_EQ(rec.count<CaptureEvent::Retapped>(), 0u);
}

TEST_P(PulseAppCapture, MutedPlaybackIsSilentOnItsSinkWhileCapturedAndComesBackUnmuted) {
  auto keeper = keep_busy("out");  // while the player is away
  auto player = play({"--amplitude", "0.5", "tone", "1000"});
  const auto app = wait_playing(player.pid());
  ASSERT_TRUE(app);
  CaptureRecorder rec;
  auto capture = AppCapture::start(platform_, app->app_id, false, kRate, rec.sink(), rec.events());
  ASSERT_TRUE(rec.wait_sound(kRate / 2));

  capture.set_mute_playback(true);
  EXPECT_TRUE(capture.mute_playback());
  ASSERT_TRUE(eventually([&] { return all_in_tap_sinks(player.pid()); }));
  const std::size_t muted_from = rec.size();
  const auto heard_out = parec("out.monitor", 1.0);
  ASSERT_GT(heard_out.size(), 24000u);
  EXPECT_LT(*std::max_element(heard_out.begin(), heard_out.end()), 1e-3f);
  const auto captured = slice(rec.samples(), muted_from, kRate / 2);
  EXPECT_NEAR(steady_level_db(captured, kRate), 20 * std::log10(0.5 / std::sqrt(2.0)), 1.0);

  capture.set_mute_playback(false);
  ASSERT_TRUE(
      eventually([&] { return sinks_of(player.pid()) == std::vector<std::string>{"out"}; }));
  const auto back = parec("out.monitor", 1.0);
  ASSERT_FALSE(back.empty());
  EXPECT_GT(*std::max_element(back.begin(), back.end()), 0.3f);
  EXPECT_EQ(rec.count<CaptureEvent::Retapped>(), 0u);  // changed in place, no new tap

  // Dropping the capture leaves no sink of ours behind.
  capture = AppCapture::start(platform_, app->app_id, true, kRate, rec.sink(), rec.events());
  EXPECT_TRUE(eventually([&] { return has_tap_sink(); }));
  { auto gone = std::move(capture); }
  EXPECT_TRUE(eventually([&] {
    return !has_tap_sink() && sinks_of(player.pid()) == std::vector<std::string>{"out"};
  }));
  const auto after = parec("out.monitor", 1.0);
  ASSERT_FALSE(after.empty());
  EXPECT_GT(*std::max_element(after.begin(), after.end()), 0.3f);
}

// While muted, a retap hands the streams from the old tap to the new one; dropped, they play on
// the sink they came from, not the default one.
TEST_P(PulseAppCapture, AMutedAppThatRetapsStaysMutedAndReturnsToItsOwnSink) {
  server_->pactl({"load-module", "module-null-sink", "sink_name=other", "rate=48000"});
  auto keeper = keep_busy("other");
  add_player_entry("org.example.Player", "Example Player");
  auto first_player = play({"--latency-ms", "200", "--device", "other", "tone", "440"});
  const auto app = wait_app([&](const AppAudioInfo& a) {
    return a.app_id == "org.example.Player" && a.is_emitting && has_pid(a, first_player.pid());
  });
  ASSERT_TRUE(app);
  CaptureRecorder rec;
  auto capture = AppCapture::start(platform_, app->app_id, true, kRate, rec.sink(), rec.events());
  ASSERT_TRUE(rec.wait_sound(kRate / 2));
  auto second_player = play({"--latency-ms", "200", "--device", "other", "tone", "1000"});
  ASSERT_TRUE(rec.wait_event(
      [](const CaptureEvent& e) {
        return e == CaptureEvent{CaptureEvent::Retapped{"process_set_changed"}};
      },
      6s));
  bool both = false;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!both && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    const auto s = rec.samples();
    const auto last = slice(s, s.size() - std::min<std::size_t>(s.size(), kRate / 2), kRate / 2);
    both = tone_share(last, 440, kRate) > 0.2 && tone_share(last, 1000, kRate) > 0.2;
  }
  EXPECT_TRUE(both);
  const auto muted = parec("other.monitor", 1.0);
  ASSERT_FALSE(muted.empty());
  EXPECT_LT(*std::max_element(muted.begin(), muted.end()), 1e-3f);

  { auto gone = std::move(capture); }
  const std::vector<std::string> other{"other"};
  ASSERT_TRUE(eventually([&] {
    return !has_tap_sink() && sinks_of(first_player.pid()) == other &&
           sinks_of(second_player.pid()) == other;
  }));
  const auto back = parec("other.monitor", 1.0);
  ASSERT_FALSE(back.empty());
  EXPECT_GT(tone_share(back, 440, 48000), 0.2);
  EXPECT_GT(tone_share(back, 1000, 48000), 0.2);
  EXPECT_EQ(server_->pactl({"list", "short", "sinks"}).find("Harkwell"), std::string::npos);
}

// A tap sink left by a process of ours that ended goes when the connection is made; a live
// owner's stays.
TEST_P(PulseAppCapture, TapSinksOfEndedOwnersGoOnConnecting) {
  zc_test::Child ended({"true"});
  const pid_t dead = ended.pid();
  ASSERT_EQ(ended.wait(), 0);
  const auto load = [&](const std::string& name, pid_t owner) {
    server_->pactl(
        {"load-module", "module-null-sink", "sink_name=" + name,
         "sink_properties=\"harkwell.tap=1 harkwell.owner_pid=" + std::to_string(owner) + "\""});
  };
  load("stale-tap", dead);
  load("live-tap", ::getpid());
  auto player = play({"--device", "stale-tap", "silence"});
  ASSERT_TRUE(eventually([&] { return !server_->sink_inputs(player.pid()).empty(); }));
  zc_capture_macos::list_apps(platform_);  // connects
  const std::string sinks = server_->pactl({"list", "short", "sinks"});
  EXPECT_EQ(sinks.find("stale-tap"), std::string::npos);
  EXPECT_NE(sinks.find("live-tap"), std::string::npos);
  // The stream that played into it plays on, moved to the default sink.
  EXPECT_EQ(server_->sink_inputs(player.pid()).size(), 1u);
}

}  // namespace
}  // namespace zc_capture_test
