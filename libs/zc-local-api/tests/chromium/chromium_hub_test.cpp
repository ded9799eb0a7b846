// The browser source hub end to end inside Debian's chromium: the test extension keeps the
// control channel, is listed with its profile, records the tone page a focus request names over
// the ingest channel, and stops when the desktop's control "stop" reaches it. A tab recording
// notices what goes: a capture that sends no audio, the browser killed and started again, a
// closed tab; new tabs reach the registry's listeners by themselves.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "../api_fixture.hpp"
#include "../peers.hpp"
#include "zc_audio/wav.hpp"
#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/platform.hpp"
#include "zc_capture_macos/pulse_audio_system.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_test/sound_server.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/browser_sources.hpp"
#include "zc_test/chromium.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/offline_config.hpp"
#include "zc_test/temp_dir.hpp"

namespace zc_local_api::testing {
namespace {

using zc_engine::testing::eventually;
using zc_engine::testing::EventLog;

// Plays a steady 1000 Hz sine as soon as it loads. No one clicks in these tests, so the browser is
// started with the autoplay policy that lets an AudioContext run without a user gesture.
constexpr const char* kTonePage = R"(<!doctype html><title>Tone</title><script>
const context = new AudioContext();
const tone = context.createOscillator();
tone.frequency.value = 1000;
tone.connect(context.destination);
tone.start();
</script>)";

// The desktop finds the browser's profiles where the browser keeps them: under its HOME.
class ChromiumHub : public ApiTest {
 protected:
  // Points this process at the ".config" of the temporary home that the browser is started with,
  // so both sides mean the same profile folder. It happens in the constructor, before a test
  // starts the API.
  ChromiumHub() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
  }
  ~ChromiumHub() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  // The browser is a local of each test and is gone before the fixture is destroyed, so the folder
  // outlives the process that writes to it.
  zc_test::TempDir home_;
  std::optional<std::string> saved_;
};

// One JSON line for each source, for the messages of failed waits.
std::string described(const std::vector<browser_sources::BrowserSource>& list) {
  std::string out;
  for (const auto& s : list) out += browser_sources::to_json(s).dump() + "\n";
  return out;
}

// The zero crossings of a stretch as a frequency, and its rms.
std::pair<double, double> tone_of(std::span<const float> part) {
  // A sine crosses zero twice in a cycle, so half the crossings divided by the seconds is the
  // frequency. At 16 kHz, 1500 ms are 24000 samples; 3000 crossings in them give 3000 / 2 / 1.5 =
  // 1000 Hz. Digital silence gives 0 and 0. The stretch must not be empty, as both results divide
  // by its size.
  std::size_t crossings = 0;
  double energy = 0;
  for (std::size_t i = 1; i < part.size(); ++i) {
    // Zero counts as positive, so a sample of exactly 0 between a negative and a positive one
    // makes one crossing and not two.
    if ((part[i - 1] < 0) != (part[i] < 0)) ++crossings;
    energy += double(part[i]) * part[i];
  }
  return {crossings / 2.0 / (part.size() / 16000.0), std::sqrt(energy / part.size())};
}

// The tab recordings of the extension inside chromium, started the way a user starts them from
// the desktop: the extension's control channel for client "e2e-1", a tone page, a focus request.
class ChromiumTabRecording : public ChromiumHub {
 protected:
  // A skip in SetUp() also keeps the test body from running, so the tests of this fixture need no
  // check of their own. The order matters: the event log needs the engine that start() creates,
  // and it listens before a recording can begin.
  void SetUp() override {
    if (zc_test::chromium_launcher().empty()) GTEST_SKIP() << "chromium is not installed";
    auto config = zc_test::offline_config();
    config.allowed_extension_ids = {zc_test::kTestExtensionId};
    start(config);
    start_api();
    events_.emplace(rt_, *engine_);
    pages_.on("GET", "/tone", zc_test::Reply::text(200, kTonePage, "text/html"));
    pages_.start();
  }
  // The browser with the extension, on this test's profile (the same one each time).
  std::unique_ptr<zc_test::ChromiumSession> open_browser() {
    // Starting it again on home_ brings back the same profile, which the restart test relies on.
    // The allowlist flag goes with the tests in which the extension captures a tab; the one that
    // just plays the tone through the sound server does without it.
    return std::make_unique<zc_test::ChromiumSession>(
        home_.path(), ZC_TEST_EXTENSION_DIR, std::vector<std::string>{}, std::chrono::seconds(90),
        std::vector<std::string>{
            std::string("--allowlisted-extension-id=") + zc_test::kTestExtensionId,
            "--autoplay-policy=no-user-gesture-required"});
  }
  // Returns -1 when the browser gives no tab id. The failure is recorded but does not end the
  // test, because gtest's fatal assertions need a function that returns void.
  std::int64_t open_tone(zc_test::ChromiumSession& browser) {
    const auto tab = browser.call({{"op", "open_tab"}, {"url", pages_.url("/tone")}})["tab_id"];
    EXPECT_TRUE(tab.is_number_integer()) << tab;
    return tab.is_number_integer() ? tab.get<std::int64_t>() : -1;
  }
  // Opens the extension's control channel to this test's API. The client id is fixed, so a
  // restarted browser returns under the same identity. With send_audio off, the recording starts
  // but no sound follows. A failed assertion here leaves this helper, not the calling test.
  void connect_hub(zc_test::ChromiumSession& browser, bool send_audio = true) {
    const std::string port = std::to_string(api_.port);
    const auto opened = browser.call({{"op", "hub"},
                                      {"base", "http://127.0.0.1:" + port},
                                      {"ws", "ws://127.0.0.1:" + port},
                                      {"token", token()},
                                      {"browser", "org.chromium.chromium"},
                                      {"client_id", "e2e-1"},
                                      {"send_audio", send_audio}});
    ASSERT_EQ(opened["protocol"], "zc.v1") << opened;
  }
  // The registry's source id is compact JSON text: tab 7 becomes
  // ["org.chromium.chromium","e2e-1",7]. It is compared as a string, so the order and the missing
  // spaces must match exactly.
  static std::string source_of(std::int64_t tab) {
    return R"(["org.chromium.chromium","e2e-1",)" + std::to_string(tab) + "]";
  }
  bool listed(const std::string& source_id) {
    for (const auto& s : api_.browser_sources->list())
      if (s.source_id == source_id) return true;
    return false;
  }
  // Focuses the listed tab: the extension starts its recording; the recording's id.
  std::string record(zc_test::ChromiumSession& browser, std::int64_t tab) {
    // Works in two waits. The tab has to be in the registry before it can be focused by its source
    // id; the focus then travels to the extension, and the recording shows up later on the same
    // list entry. If it does not within 60 s, the id comes back empty, which the callers check.
    auto& hub = *api_.browser_sources;
    const auto source_id = source_of(tab);
    EXPECT_TRUE(eventually([&] { return listed(source_id); }, 60s)) << described(hub.list());
    EXPECT_EQ(hub.focus_with_context(source_id, zc_core::SummaryMode::kOff, false, std::nullopt),
              "org.chromium.chromium");
    std::string id;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& s : hub.list())
            if (s.source_id == source_id && s.recording) id = s.recording->session_id;
          return !id.empty();
        },
        60s))
        << browser.call({{"op", "hub_state"}});
    return id;
  }
  // The next sequence number the engine expects, which stands for the frames taken so far. A frame
  // is a tenth of a second, so 30 of them are 3 s. An id the engine refuses with an exception
  // counts as 0, which lets the function be polled.
  std::uint32_t taken(const std::string& id) {
    try {
      return engine_->tab_next_seq(id);
    } catch (const std::exception&) {
      return 0;
    }
  }
  // Searches the whole history, so a status that has already been and gone still counts. Waiting
  // for a status to come back a second time needs a look at the last entry instead.
  bool saw(const std::string& id, const std::string& status, std::chrono::milliseconds cap) {
    return eventually(
        [&] {
          const auto all = events_->statuses(id);
          return std::find(all.begin(), all.end(), status) != all.end();
        },
        cap);
  }
  // The newest waveform's time of the recording, 0 before any.
  std::int64_t clock_of(const std::string& id) {
    // The events are walked from first to last and each match overwrites the one before, so the
    // newest stays.
    std::int64_t at = 0;
    for (const auto& e : events_->events())
      if (const auto* w = std::get_if<zc_core::events::Waveform>(&e); w && w->session_id == id)
        at = w->audio_ms;
    return at;
  }

  std::optional<EventLog> events_;
  zc_test::HttpServer pages_;
};

TEST_F(ChromiumHub, RecordsTheFocusedTabUntilTheDesktopStopsIt) {
  if (zc_test::chromium_launcher().empty()) GTEST_SKIP() << "chromium is not installed";
  auto config = zc_test::offline_config();
  config.allowed_extension_ids = {zc_test::kTestExtensionId};
  start(config);
  start_api();
  EventLog events(rt_, *engine_);

  zc_test::HttpServer pages;
  pages.on("GET", "/tone", zc_test::Reply::text(200, kTonePage, "text/html"));
  pages.start();

  zc_test::ChromiumSession browser(
      home_.path(), ZC_TEST_EXTENSION_DIR, {}, std::chrono::seconds(90),
      {std::string("--allowlisted-extension-id=") + zc_test::kTestExtensionId,
       "--autoplay-policy=no-user-gesture-required"});
  // The marker goes into the extension's storage before the hub opens, so that the profile can be
  // found through it by the time the tab is listed.
  ASSERT_EQ(browser.call({{"op", "store_marker"}, {"marker", "zcpm-e2e-1"}})["stored"],
            "zcpm-e2e-1");
  const auto tab_id = browser.call({{"op", "open_tab"}, {"url", pages.url("/tone")}})["tab_id"];
  ASSERT_TRUE(tab_id.is_number_integer());
  const std::string port = std::to_string(api_.port);
  const auto opened = browser.call({{"op", "hub"},
                                    {"base", "http://127.0.0.1:" + port},
                                    {"ws", "ws://127.0.0.1:" + port},
                                    {"token", token()},
                                    {"browser", "org.chromium.chromium"},
                                    {"client_id", "e2e-1"}});
  ASSERT_EQ(opened["protocol"], "zc.v1") << opened;

  // Listed with its profile once the browser has written "Local State" (snapshots every 10 s).
  auto& hub = *api_.browser_sources;
  const std::string source_id =
      R"(["org.chromium.chromium","e2e-1",)" + std::to_string(tab_id.get<long long>()) + "]";
  std::optional<browser_sources::BrowserSource> listed;
  // Being listed is not enough: the wait goes on until the entry also carries a profile, and keeps
  // a copy of that entry for the checks below.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& s : hub.list()) {
          if (s.source_id == source_id && s.profile) listed = s;
        }
        return listed.has_value();
      },
      90s))
      << "the tab was not listed with a profile:\n" << described(hub.list());
  EXPECT_EQ(listed->app, "Chromium");
  EXPECT_EQ(listed->bundle_id, "org.chromium.chromium");
  EXPECT_EQ(listed->profile->dir, "Default");
  EXPECT_EQ(listed->profile_slot, 1u);
  EXPECT_EQ(browser_sources::to_json(*listed)["profile"]["dir"], "Default");

  EXPECT_EQ(hub.focus_with_context(source_id, zc_core::SummaryMode::kLive, false, std::nullopt),
            "org.chromium.chromium");
  std::string id;
  // The focus returns before anything is recorded. The extension has to act on it and report back,
  // so the id is taken from the list once the entry has a recording.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& s : hub.list()) {
          if (s.source_id == source_id && s.recording) id = s.recording->session_id;
        }
        return !id.empty();
      },
      60s))
      << browser.call({{"op", "hub_state"}});
  ASSERT_TRUE(engine_->is_active(id)) << ::testing::PrintToString(events.statuses(id));
  // Ten seconds of frames, counted by the engine.
  auto taken = [&]() -> std::uint32_t {
    try {
      return engine_->tab_next_seq(id);
    } catch (const std::exception&) {
      return 0;
    }
  };
  ASSERT_TRUE(eventually([&] { return taken() >= 100; }, 60s))
      << "frames taken: " << taken() << " " << ::testing::PrintToString(events.statuses(id))
      << browser.call({{"op", "hub_state"}});

  // Read before the stop and used for the closing printout alone.
  const auto frames_before_stop = taken();
  ASSERT_TRUE(hub.control(id, "stop", nullptr));
  ASSERT_TRUE(events.wait_status(id, "stopped", 60s))
      << ::testing::PrintToString(events.statuses(id));
  const auto statuses = events.statuses(id);
  // The status history has to name the user as the cause, so a desktop stop can be told from a
  // recording that ended by itself.
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                          [](const std::string& s) { return s.find("user") != std::string::npos; }))
      << ::testing::PrintToString(statuses);

  const auto wav = engine_->audio_wav(id);
  const auto samples = zc_audio::decode_wav_to_16k(wav);
  const double seconds = samples.size() / 16000.0;
  // The stop is sent at 100 frames or a little later and has to reach the extension, so the length
  // may be a second off.
  EXPECT_NEAR(seconds, 10.0, 1.0);
  // The middle of the recording: its zero crossings give the tone, its level the rms.
  ASSERT_GT(samples.size(), 48000u);
  // Leaves out 16000 samples at each end, where the capture starts and stops. Of a 10 s recording,
  // 160000 samples, the 128000 in the middle remain.
  const std::span<const float> middle(samples.data() + 16000, samples.size() - 32000);
  std::size_t crossings = 0;
  double energy = 0;
  for (std::size_t i = 1; i < middle.size(); ++i) {
    if ((middle[i - 1] < 0) != (middle[i] < 0)) ++crossings;
    energy += double(middle[i]) * middle[i];
  }
  const double hz = crossings / 2.0 / (middle.size() / 16000.0);
  const double rms = std::sqrt(energy / middle.size());
  // In 8 s the tone crosses zero 16000 times, and 16000 / 2 / 8 = 1000. Dropped or repeated audio
  // would shift the count.
  EXPECT_NEAR(hz, 1000.0, 5.0);
  // A full-scale sine has an rms of about 0.707, so 0.3 leaves room for a lower level and still
  // rules out silence.
  EXPECT_GT(rms, 0.3);
  std::printf("tab recording: %.2f s, tone %.1f Hz, rms %.3f, %u frames before the stop\n",
              seconds, hz, rms, frames_before_stop);
}

// Chromium playing through a private PulseAudio server is the application "org.chromium.chromium",
// the id its tabs carry: recording it beside one of its tabs warns, and the other way round is
// refused.
TEST_F(ChromiumHub, ThePlayingBrowserIsNamedLikeItsTabs) {
  if (zc_test::chromium_launcher().empty()) GTEST_SKIP() << "chromium is not installed";
  auto server = zc_test::make_sound_server(zc_test::ServerKind::pulseaudio);
  // One platform serves both the engine's capture and list_apps() below, so the application that
  // the test sees playing is the one the engine can record.
  const zc_capture_macos::Platform platform{
      std::make_shared<zc_capture_macos::PulseAudioSystem>(), zc_capture_macos::steady_clock(),
      std::make_shared<zc_capture_macos::grouping::Sources>(
          "/proc", std::vector<std::filesystem::path>{"/usr/share/applications"}),
      zc_capture_macos::granted_permission(), static_cast<std::int32_t>(::getpid())};
  zc_engine::EngineOptions options;
  options.capture = zc_engine::platform_capture(platform);
  auto config = zc_test::offline_config();
  config.allowed_extension_ids = {zc_test::kTestExtensionId};
  start(config, options);
  start_api();

  zc_test::HttpServer pages;
  pages.on("GET", "/tone", zc_test::Reply::text(200, kTonePage, "text/html"));
  pages.start();
  // PULSE_SERVER in the browser's environment sends its sound to the private server instead of one
  // belonging to the machine.
  zc_test::ChromiumSession browser(home_.path(), ZC_TEST_EXTENSION_DIR,
                                   {"PULSE_SERVER=" + server->address()}, std::chrono::seconds(90),
                                   {"--autoplay-policy=no-user-gesture-required"});
  ASSERT_TRUE(browser.call({{"op", "open_tab"}, {"url", pages.url("/tone")}})["tab_id"]
                  .is_number_integer());
  std::string listed;
  // The browser appears as playing some time after the page has opened. The text is rebuilt on
  // each try, so a failure prints the last look and not a pile of all of them.
  ASSERT_TRUE(eventually(
      [&] {
        listed.clear();
        for (const auto& app : zc_capture_macos::list_apps(platform)) {
          listed += app.app_id + (app.is_emitting ? " (playing) " : " ");
          if (app.is_emitting && app.app_id == "org.chromium.chromium") return true;
        }
        return false;
      },
      60s))
      << listed;

  auto post = [&](const std::string& source) {
    return curl({"-X", "POST", "-H", bearer_header(), "-H", "Content-Type: application/json",
                 "--data-binary", R"({"source":)" + source + "}", url("/v1/sessions")});
  };
  // The tab number is a fixed 1 and not the id of the tone page, which is not kept: the conflict
  // is decided by the browser's id, which both sources share.
  const std::string tab = R"({"kind":"chromium_tab","tab_id":1,"browser":"org.chromium.chromium"})";
  const std::string app = R"({"kind":"mac_app","app_id":"org.chromium.chromium"})";
  // The application goes first, because the order decides the outcome: a tab added beside it is
  // accepted with one warning.
  const auto app_answer = post(app);
  ASSERT_EQ(app_answer.status, 200) << app_answer.body;
  const auto tab_answer = post(tab);
  ASSERT_EQ(tab_answer.status, 200) << tab_answer.body;
  const auto warnings = nlohmann::json::parse(tab_answer.body)["warnings"];
  ASSERT_EQ(warnings.size(), 1u) << tab_answer.body;
  EXPECT_EQ(warnings[0]["code"], "browser_recorded_by_app") << tab_answer.body;

  const std::string app_id = nlohmann::json::parse(app_answer.body)["session"]["id"];
  // With the application's recording stopped, the tab's is the one still running, so asking for
  // the application again is now the refused order.
  stop(app_id);
  const auto refused = post(app);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("duplicate_browser_tabs"), std::string::npos) << refused.body;
}

TEST_F(ChromiumTabRecording, ACaptureThatSendsNoAudioIsWarnedAboutAndKeptAsNoAudio) {
  auto browser = open_browser();
  const auto tab = open_tone(*browser);
  connect_hub(*browser, false);
  const auto id = record(*browser, tab);
  ASSERT_FALSE(id.empty());
  // From the recording's start: its first status came before the id was known here.
  ASSERT_TRUE(saw(id, "capturing/no_tab_audio", 12s))
      << ::testing::PrintToString(events_->statuses(id));
  // The warning does not end the recording. It runs until this stop, and the final status and the
  // stored failure then both say that no audio came.
  ASSERT_TRUE(api_.browser_sources->control(id, "stop", nullptr));
  ASSERT_TRUE(events_->wait_status(id, "stopped", 60s));
  EXPECT_EQ(events_->statuses(id).back(), "stopped/no_audio");
  EXPECT_EQ(engine_->store()->session(id)->failure, "no_audio");
}

// The browser dies under a recording: the recording says so at once and keeps its clock with
// silence; the browser started again on the same profile (the same extension and client id)
// feeds it again, and the outage is one gap between two stretches of the tone.
TEST_F(ChromiumTabRecording, AKilledBrowserStartedAgainFeedsTheRecordingOnWithOneGap) {
  auto browser = open_browser();
  const auto tab = open_tone(*browser);
  connect_hub(*browser);
  // Taken before the recording starts, so the wall time measured at the end is an upper limit for
  // the recording's length.
  const auto started = std::chrono::steady_clock::now();
  const auto id = record(*browser, tab);
  ASSERT_FALSE(id.empty());
  // 30 frames are about 3 s of tone, enough for the stretch that is measured from 2 s before the
  // gap.
  ASSERT_TRUE(eventually([&] { return taken(id) >= 30; }, 60s)) << taken(id);

  // SIGKILL gives the browser no chance to say goodbye: the loss has to be noticed from this side,
  // within the 2 s allowed below.
  ASSERT_EQ(::kill(browser->pid(), SIGKILL), 0);
  ASSERT_TRUE(events_->wait_status(id, "reconnecting", 2s))
      << ::testing::PrintToString(events_->statuses(id));
  // Read once the loss is known, so the 2000 ms that follow can come from the silence alone; the
  // browser that fed the recording is dead.
  const auto at_loss = clock_of(id);
  ASSERT_TRUE(eventually([&] { return clock_of(id) >= at_loss + 2000; }, 20s))
      << "the clock stood at " << clock_of(id) << " ms";
  EXPECT_TRUE(saw(id, "reconnecting/extension_gone", 10s))
      << ::testing::PrintToString(events_->statuses(id));
  // The old session has to be gone completely before the next one opens, as Chromium lets one
  // running instance hold a profile folder.
  browser->stop();
  browser.reset();

  browser = open_browser();
  const auto again = open_tone(*browser);
  connect_hub(*browser);
  // The recording keeps its id, but the tone page has been opened anew in the new browser, so the
  // extension is told which tab feeds the old recording from now on.
  const auto resumed = browser->call({{"op", "resume"}, {"session_id", id}, {"tab_id", again}});
  ASSERT_EQ(resumed.value("ok", false), true) << resumed;
  // "capturing" is already in the history from before the kill, so the last status is checked here
  // and not the whole list as saw() does.
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = events_->statuses(id);
        return !all.empty() && all.back() == "capturing";
      },
      60s))
      << ::testing::PrintToString(events_->statuses(id));
  // Counts from the resumption: another 30 frames give about 3 s of tone, and the stretch measured
  // after the gap ends 2.5 s behind it.
  const auto back_at = taken(id);
  ASSERT_TRUE(eventually([&] { return taken(id) >= back_at + 30; }, 60s)) << taken(id);
  ASSERT_TRUE(api_.browser_sources->control(id, "stop", nullptr));
  ASSERT_TRUE(events_->wait_status(id, "stopped", 60s));
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  const auto gaps = engine_->store()->gaps(id);
  ASSERT_EQ(gaps.size(), 1u) << ::testing::PrintToString(events_->statuses(id));
  EXPECT_EQ(gaps[0].cause, "extension_gone");
  const auto samples = zc_audio::decode_wav_to_16k(engine_->audio_wav(id));
  // No time twice: the recording is not longer than the time it ran.
  EXPECT_LE(samples.size() / 16.0, wall_ms + 500);
  // Turns milliseconds into a sample index at 16 kHz: 1500 ms are sample 24000.
  const auto at = [&](std::int64_t ms) { return static_cast<std::size_t>(ms * 16); };
  // These two checks keep the subspans below inside the recording: the first starts 2000 ms before
  // the gap, the last ends 1000 + 1500 ms after it.
  ASSERT_GT(gaps[0].start_ms, 2000);
  ASSERT_GT(samples.size(), at(gaps[0].end_ms + 2500));
  const std::span<const float> all(samples);
  // The stretches keep away from the edges of the gap. The first runs from 2000 to 500 ms before
  // it, the silence is trimmed by 100 ms on both sides, and the last begins 1000 ms after it, when
  // the tone is steady again.
  const auto before = tone_of(all.subspan(at(gaps[0].start_ms - 2000), at(1500)));
  const auto during =
      tone_of(all.subspan(at(gaps[0].start_ms + 100), at(gaps[0].end_ms - gaps[0].start_ms - 200)));
  const auto after = tone_of(all.subspan(at(gaps[0].end_ms + 1000), at(1500)));
  EXPECT_NEAR(before.first, 1000.0, 5.0);
  EXPECT_GT(before.second, 0.3);
  EXPECT_LT(during.second, 0.001);
  EXPECT_NEAR(after.first, 1000.0, 5.0);
  EXPECT_GT(after.second, 0.3);
  std::printf("outage: %lld ms from %lld ms, %zu ms recorded in %.0f ms\n",
              static_cast<long long>(gaps[0].end_ms - gaps[0].start_ms),
              static_cast<long long>(gaps[0].start_ms), samples.size() / 16, wall_ms);
}

// The extension's snapshots come every 10 s: a new tab reaches the registry's listeners with the
// next one, and a closed tab's recording stops with it.
TEST_F(ChromiumTabRecording, TabsComeAndGoWithTheSnapshots) {
  constexpr auto kSnapshotPeriod = 10s;
  auto browser = open_browser();
  const auto tab = open_tone(*browser);
  connect_hub(*browser);
  const auto id = record(*browser, tab);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return taken(id) >= 10; }, 60s)) << taken(id);

  // The listener may run on another thread than the test, so the list of announcements is locked
  // on both sides.
  std::mutex mu;
  std::vector<std::string> announced;  // source ids, as each change listed them
  // The handle is kept until the test ends. It is declared after the mutex and the list, so it is
  // destroyed before them.
  const auto watch = api_.browser_sources->on_change([&] {
    std::string ids;
    // The text is put together before the lock is taken, so the registry is not called with the
    // mutex held.
    for (const auto& s : api_.browser_sources->list()) ids += s.source_id + " ";
    std::lock_guard lock(mu);
    announced.push_back(std::move(ids));
  });
  const auto other = open_tone(*browser);
  const auto new_source = source_of(other);
  // One snapshot period and 5 s to spare. A plain substring search is enough because a source id
  // ends with its closing bracket: tab 1 does not match inside tab 12.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        return std::any_of(announced.begin(), announced.end(), [&](const auto& ids) {
          return ids.find(new_source) != std::string::npos;
        });
      },
      kSnapshotPeriod + 5s))
      << described(api_.browser_sources->list());

  // The extension confirms the closed tab by its id. The recording's end is then given a snapshot
  // period and 5 s, as above.
  ASSERT_EQ(browser->call({{"op", "close_tab"}, {"tab_id", tab}})["closed"], tab);
  ASSERT_TRUE(events_->wait_status(id, "stopped", kSnapshotPeriod + 5s))
      << ::testing::PrintToString(events_->statuses(id));
  EXPECT_EQ(events_->statuses(id).back(), "stopped/tab_closed");
  EXPECT_EQ(engine_->store()->session(id)->failure, "tab_closed");
  // The closed tab has left the list and the new one is still there, so the recording ended for
  // its own tab and not because the browser's connection was lost.
  EXPECT_FALSE(listed(source_of(tab)));
  EXPECT_TRUE(listed(new_source));
  EXPECT_FALSE(api_.browser_sources->recording(id));
}

}  // namespace
}  // namespace zc_local_api::testing
