// The engine's audio bridge against a private sound server: a saved route on a playing
// application becomes an input device, and a listener through the engine hears its tone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "audio_checks.hpp"
#include "zc_test/engine_fixture.hpp"
#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/pulse_audio_system.hpp"
#include "zc_engine/bridge_layer.hpp"
#include "zc_test/pulse_server.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;
using zc_core::config::BridgeRoute;
using zc_capture_test::tone_share;

// The desktop file is named after this id, and the listed application and the route's source are
// matched against it.
constexpr const char* kPlayer = "org.example.Player";

class PulseBridgeEngine : public EngineTest {
 protected:
  // The desktop entry's Exec names the very program the test runs, which is how a process found
  // under /proc gets its application id.
  PulseBridgeEngine() {
    const fs::path apps = server_.dir() / "applications";
    fs::create_directories(apps);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the platform's sources are built from the directory.
    std::ofstream(apps / (std::string(kPlayer) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Player\nExec="
        << zc_test::PulseServer::player().string() << " tone 1000\n";
    platform_ = zc_capture_macos::Platform{
        std::make_shared<zc_capture_macos::PulseAudioSystem>(), zc_capture_macos::steady_clock(),
        std::make_shared<zc_capture_macos::grouping::Sources>("/proc", std::vector<fs::path>{apps}),
        zc_capture_macos::granted_permission(), static_cast<std::int32_t>(::getpid())};
  }
  // Stops the bridge while the sound server still runs, since the members are destroyed only after
  // this body.
  ~PulseBridgeEngine() override {
    if (engine_) engine_->stop_bridge();
  }

  // Declared before the platform so that the server exists when the audio system is created and
  // outlives the fixture's own hold on it.
  zc_test::PulseServer server_;
  zc_capture_macos::Platform platform_;
};

TEST_F(PulseBridgeEngine, SavedRouteOnAPlayerIsHeardThroughTheEngine) {
  zc_test::Child player({zc_test::PulseServer::player().string(), "--latency-ms", "200",
                         "--amplitude", "0.5", "tone", "1000"},
                        true);
  // The route is saved only once the player is listed as sounding, so a later failure points to
  // the bridge and not to a slow player.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& app : zc_capture_macos::list_apps(platform_)) {
          if (app.is_emitting && app.app_id == kPlayer) return true;
        }
        return false;
      },
      30s));
  EngineOptions options;
  options.bridge = platform_bridge(platform_, std::nullopt);
  start(offline_config(), options);
  engine_->start_bridge();

  BridgeRoute route;
  route.id = "r1";
  route.name = "Room";
  route.sources.emplace_back(zc_core::config::BridgeSourceApp{kPlayer, "Player"});
  route.targets.emplace_back(zc_core::config::BridgeTargetWeb{"https://example.org"});
  // The bridge started without routes, so this one has to reach it while it is running.
  engine_->save_bridge_routes({route});

  std::mutex mu;
  std::vector<std::int16_t> heard;
  // Listening begins before the route is known to be live. The callback shares heard with the
  // polling below, hence the mutex.
  const auto id = engine_->bridge_listen("r1", [&](std::span<const std::int16_t> s) {
    std::lock_guard lock(mu);
    heard.insert(heard.end(), s.begin(), s.end());
  });
  // The size is tested first, so routes[0] is read only when an entry exists.
  ASSERT_TRUE(eventually(
      [&] {
        const auto routes = engine_->bridge_state()["status"]["routes"];
        return routes.size() == 1 && routes[0]["live"] == true &&
               routes[0]["sources_running"] == nlohmann::json::array({kPlayer});
      },
      30s));
  // Asks the server itself whether the input device exists, independently of the engine's status.
  EXPECT_TRUE(server_.pactl({"list", "short", "sources"}).find("com.harkwell.bridge.r1") !=
              std::string::npos);
  // The tone arrives once the server has settled the new stream's latency.
  const auto tone_heard = [&] {
    std::lock_guard lock(mu);
    // 24000 samples are half a second at 48 kHz. Each poll takes the newest half second, so
    // disturbed sound from the start drops out of the measurement as more arrives.
    if (heard.size() < 24000) return false;
    std::vector<float> tail(heard.end() - 24000, heard.end());
    for (float& v : tail) v /= 32767;
    return tone_share(tail, 1000, 48000) > 0.8;
  };
  EXPECT_TRUE(eventually(tone_heard, 30s));
  // The listener goes before the mutex and the buffer it refers to leave scope.
  engine_->bridge_unlisten(id);

  engine_->stop_bridge();
  EXPECT_EQ(server_.pactl({"list", "short", "modules"}).find("harkwell.bridge"), std::string::npos);
}

// The desktop's start brings the machine's bridge: started, it reads the server's default input
// (without one, the state says no input and the virtual device never shows as installed).
TEST_F(PulseBridgeEngine, TheDesktopsStartRunsTheMachinesBridge) {
  // This engine is local to the test and gets no bridge options, so the bridge comes from the
  // start function itself. The fixture's destructor does not know this engine, so it is stopped
  // and ended by hand below.
  auto engine = Engine::start_with_managed_account(rt_.executor(), dir_.path() / "desktop-data",
                                                   offline_config(), std::nullopt);
  engine->start_bridge();
  const auto status = engine->bridge_state()["status"];
  EXPECT_EQ(status["default_input_uid"], "realmic") << status.dump();
  engine->stop_bridge();
  EXPECT_TRUE(zc_engine::end_engine(engine));
}

}  // namespace
}  // namespace zc_engine::testing
