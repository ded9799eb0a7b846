// The browser source hub end to end inside Debian's chromium: the test extension keeps the
// control channel, is listed with its profile, records the tone page a focus request names over
// the ingest channel, and stops when the desktop's control "stop" reaches it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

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
  zc_test::TempDir home_;
  std::optional<std::string> saved_;
};

std::string described(const std::vector<browser_sources::BrowserSource>& list) {
  std::string out;
  for (const auto& s : list) out += browser_sources::to_json(s).dump() + "\n";
  return out;
}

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

  const auto frames_before_stop = taken();
  ASSERT_TRUE(hub.control(id, "stop", nullptr));
  ASSERT_TRUE(events.wait_status(id, "stopped", 60s))
      << ::testing::PrintToString(events.statuses(id));
  const auto statuses = events.statuses(id);
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                          [](const std::string& s) { return s.find("user") != std::string::npos; }))
      << ::testing::PrintToString(statuses);

  const auto wav = engine_->audio_wav(id);
  const auto samples = zc_audio::decode_wav_to_16k(wav);
  const double seconds = samples.size() / 16000.0;
  EXPECT_NEAR(seconds, 10.0, 1.0);
  // The middle of the recording: its zero crossings give the tone, its level the rms.
  ASSERT_GT(samples.size(), 48000u);
  const std::span<const float> middle(samples.data() + 16000, samples.size() - 32000);
  std::size_t crossings = 0;
  double energy = 0;
  for (std::size_t i = 1; i < middle.size(); ++i) {
    if ((middle[i - 1] < 0) != (middle[i] < 0)) ++crossings;
    energy += double(middle[i]) * middle[i];
  }
  const double hz = crossings / 2.0 / (middle.size() / 16000.0);
  const double rms = std::sqrt(energy / middle.size());
  EXPECT_NEAR(hz, 1000.0, 5.0);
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
  zc_test::ChromiumSession browser(home_.path(), ZC_TEST_EXTENSION_DIR,
                                   {"PULSE_SERVER=" + server->address()}, std::chrono::seconds(90),
                                   {"--autoplay-policy=no-user-gesture-required"});
  ASSERT_TRUE(browser.call({{"op", "open_tab"}, {"url", pages.url("/tone")}})["tab_id"]
                  .is_number_integer());
  std::string listed;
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
  const std::string tab = R"({"kind":"chromium_tab","tab_id":1,"browser":"org.chromium.chromium"})";
  const std::string app = R"({"kind":"mac_app","app_id":"org.chromium.chromium"})";
  const auto app_answer = post(app);
  ASSERT_EQ(app_answer.status, 200) << app_answer.body;
  const auto tab_answer = post(tab);
  ASSERT_EQ(tab_answer.status, 200) << tab_answer.body;
  const auto warnings = nlohmann::json::parse(tab_answer.body)["warnings"];
  ASSERT_EQ(warnings.size(), 1u) << tab_answer.body;
  EXPECT_EQ(warnings[0]["code"], "browser_recorded_by_app") << tab_answer.body;

  const std::string app_id = nlohmann::json::parse(app_answer.body)["session"]["id"];
  stop(app_id);
  const auto refused = post(app);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("duplicate_browser_tabs"), std::string::npos) << refused.body;
}

}  // namespace
}  // namespace zc_local_api::testing
