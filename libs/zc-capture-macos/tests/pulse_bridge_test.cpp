// The audio bridge against a private sound server: route devices, PCM listeners, the zero-setup
// mode with the installed device pair, a crash with its guard, and what a killed run leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>

#include "audio_checks.hpp"
#include "pulse_fixture.hpp"
#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/bridge/manager.hpp"
#include "zc_capture_macos/bridge/supervisor.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_capture_test {
namespace {

using namespace std::chrono_literals;
namespace bridge = zc_capture_macos::bridge;
using zc_core::config::BridgeRoute;

constexpr const char* kPlayer = "org.example.Player";

BridgeRoute player_route(std::string name, bool app_target, bool mute = false) {
  BridgeRoute r;
  r.id = "r1";
  r.name = std::move(name);
  r.mute_sources = mute;
  r.sources.emplace_back(zc_core::config::BridgeSourceApp{kPlayer, "Player"});
  if (app_target) {
    r.targets.emplace_back(zc_core::config::BridgeTargetApp{"org.example.Meet", "Meet", {}});
  } else {
    r.targets.emplace_back(zc_core::config::BridgeTargetWeb{"https://example.org"});
  }
  return r;
}

class PulseBridge : public PulseTest {
 protected:
  void SetUp() override {
    PulseTest::SetUp();
    add_player_entry(kPlayer, "Player");
  }
  void TearDown() override {
    if (manager) manager->shutdown();
    manager.reset();
    PulseTest::TearDown();
  }
  void start(std::vector<BridgeRoute> routes) {
    manager = bridge::BridgeManager::start(platform_, std::move(routes), std::nullopt,
                                           [this](const std::optional<std::string>& uid) {
                                             std::lock_guard lock(mu);
                                             saved.push_back(uid);
                                           });
  }
  // Waits (at most `limit`) for the status to satisfy `pred`.
  bool wait_status(const std::function<bool(const bridge::BridgeStatus&)>& pred,
                   std::chrono::milliseconds limit = 5000ms) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    do {
      if (pred(manager->status())) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
  }
  std::string modules() { return server_->pactl({"list", "short", "modules"}); }
  // The index of the loaded module whose arguments contain `part`, or empty.
  std::string module_with(const std::string& part) {
    std::istringstream lines(modules());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(part) != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return {};
  }
  // The server's default input as a new client sees it: PipeWire's server can keep a long-lived
  // client's view, such as this process's own, from finding a device made since.
  std::optional<std::string> default_source() {
    std::string name = server_->pactl({"get-default-source"});
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (name.empty()) return std::nullopt;
    return name;
  }
  void install_pair() {
    zc_test::Child install({"bash", ZC_AUDIO_DEVICE_SCRIPT, "install", "--bundle", ZC_AUDIO_BUNDLE,
                            "--root", (server_->dir() / "driver").string(), "--pulse-conf",
                            (server_->dir() / "pulse.d").string(), "--pipewire-conf",
                            (server_->dir() / "pipewire.d").string()});
    ASSERT_EQ(install.wait(), 0);
    ::setenv("HARKWELL_DRIVER_ROOT", (server_->dir() / "driver").c_str(), 1);
  }

  std::shared_ptr<bridge::BridgeManager> manager;
  std::mutex mu;
  std::vector<std::optional<std::string>> saved;
};
INSTANTIATE_TEST_SUITE_P(Servers, PulseBridge, ::testing::ValuesIn(zc_test::kServerKinds),
                         server_param_name);

TEST_P(PulseBridge, RouteDeviceAndPcmCarryThePlayer) {
  auto player = play({"--latency-ms", "200", "--amplitude", "0.5", "tone", "1000"});
  ASSERT_TRUE(wait_playing(player.pid()));
  start({player_route("Room", false)});
  struct Pcm {
    std::mutex mu;
    std::vector<std::int16_t> samples;
  };
  auto pcm = std::make_shared<Pcm>();
  const auto listener = manager->listen_pcm("r1", [pcm](std::span<const std::int16_t> s) {
    std::lock_guard lock(pcm->mu);
    pcm->samples.insert(pcm->samples.end(), s.begin(), s.end());
  });
  ASSERT_TRUE(wait_status([](const auto& s) {
    return s.routes.size() == 1 && s.routes[0].live && !s.routes[0].sources_running.empty();
  }));
  // Measured once the player's sound reaches the tap: PulseAudio's "out", a null sink that
  // rendered two seconds ahead when it was loaded, takes the player's first frames that late.
  const auto pcm_level = [&pcm] {
    std::lock_guard lock(pcm->mu);
    if (pcm->samples.size() < 4800) return -200.0;
    std::vector<float> f(pcm->samples.end() - 4800, pcm->samples.end());
    for (float& v : f) v /= 32767;
    return level_db(f);
  };
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (pcm_level() < -20 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(pcm_level(), -20) << "the player's tone never reached the tap";
  auto busy = keep_busy("com.harkwell.bridge.r1.sink");
  // The first recording of a new device starts late (the server settles its latency): warm up.
  parec("com.harkwell.bridge.r1", 1.0);
  const auto heard = parec("com.harkwell.bridge.r1", 1.5);
  ASSERT_GT(heard.size(), 24000u) << server_->pactl({"list", "short", "sources"});
  const std::span<const float> tail(heard.data() + heard.size() / 2, heard.size() / 2);
  EXPECT_GT(tone_share(tail, 1000, 48000), 0.8);
  {
    std::lock_guard lock(pcm->mu);
    ASSERT_GT(pcm->samples.size(), 24000u);
    std::vector<float> f(pcm->samples.end() - 24000, pcm->samples.end());
    for (float& v : f) v /= 32767;
    EXPECT_GT(tone_share(f, 1000, 48000), 0.8);
  }

  // Muting keeps the module and silences the player's own output. (One muted tap per process:
  // the PCM listener goes first.)
  manager->unlisten_pcm(listener);
  const std::string module = module_with("source_name=\"com.harkwell.bridge.r1\"");
  ASSERT_FALSE(module.empty()) << modules();
  manager->set_routes({player_route("Room", false, true)});
  ASSERT_TRUE(eventually([&] {  // the player's stream has left its own sink
    const auto sinks = sinks_of(player.pid());
    return !sinks.empty() && std::find(sinks.begin(), sinks.end(), "out") == sinks.end();
  }));
  EXPECT_EQ(module_with("source_name=\"com.harkwell.bridge.r1\""), module);
  auto busy_out = keep_busy("out");
  const auto out = parec("out.monitor", 1.0);
  EXPECT_LT(level_db(out), -60.0);
  const auto still = parec("com.harkwell.bridge.r1", 2.0);
  ASSERT_GT(still.size(), 48000u);
  // A starved stream may click under load: the tone must stand clean in some quarter second.
  EXPECT_GT(clean_tone_share(std::span(still).subspan(still.size() / 2), 1000, 48000, 12000), 0.8);

  // A new name reloads it. (PipeWire hands the freed module number out again: the device's name
  // tells the reload.)
  manager->set_routes({player_route("Hall", false, true)});
  ASSERT_TRUE(wait_status([&](const auto&) {
    for (const auto& d : platform_.audio->devices()) {
      if (d.uid == "com.harkwell.bridge.r1") return d.name == bridge::device_name("Hall");
    }
    return false;
  }));
  EXPECT_FALSE(module_with("source_name=\"com.harkwell.bridge.r1\"").empty());
  manager->shutdown();
  EXPECT_EQ(modules().find("harkwell.bridge"), std::string::npos) << modules();
}

TEST_P(PulseBridge, QuotesInANameNameTheDeviceExactly) {
  const std::string name = R"(Tom's "mix" \ x=1 sink_name=evil)";
  start({player_route(name, false)});
  ASSERT_TRUE(wait_status([](const auto& s) { return !s.routes.empty() && s.routes[0].live; }));
  bool found = false;
  for (const auto& d : platform_.audio->devices()) {
    if (d.uid == "com.harkwell.bridge.r1") {
      found = true;
      // PipeWire's server cannot carry quotes or backslashes in a property: look-alikes stand in.
      const std::string shown = GetParam() == zc_test::ServerKind::pipewire
                                    ? "Tom\u2019s \u201dmix\u201d \u29f5 x=1 sink_name=evil"
                                    : name;
      EXPECT_EQ(d.name, bridge::device_name(shown));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(server_->pactl({"list", "short", "sinks"}).find("evil"), std::string::npos);
}

TEST_P(PulseBridge, ZeroSetupFeedsTheMicAndGivesTheInputBack) {
  install_pair();
  auto player = play({"--latency-ms", "200", "--amplitude", "0.5", "tone", "1000"});
  ASSERT_TRUE(wait_playing(player.pid()));
  const auto t0 = std::chrono::steady_clock::now();
  start({player_route("Room", true)});
  // PipeWire's session manager applies a new default in its own time, which on a loaded machine
  // takes seconds; each pass asks again until it has.
  constexpr auto kSessionManager = 20000ms;
  ASSERT_TRUE(wait_status([](const auto& s) { return s.default_input_uid == "com.harkwell.mic"; },
                          kSessionManager))
      << "after " << (std::chrono::steady_clock::now() - t0).count() / 1000000 << " ms";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(saved, (std::vector<std::optional<std::string>>{"realmic"}));
  }
  auto busy = keep_busy("com.harkwell.feed");
  parec("com.harkwell.mic", 1.0);  // the first recording of a source starts late: warm up
  const auto heard = parec("com.harkwell.mic", 1.5);
  ASSERT_GT(heard.size(), 24000u);
  EXPECT_GT(clean_tone_share(std::span(heard).subspan(heard.size() / 2), 1000, 48000, 12000), 0.8);
  ASSERT_TRUE(wait_status([](const auto& s) { return s.driver.active && s.driver.feed_peak > 0; }));
  const auto s = manager->status();
  EXPECT_TRUE(s.driver.installed);
  EXPECT_EQ(s.driver.version, ZC_PROJECT_VERSION);
  EXPECT_EQ(s.driver.route_id, "r1");

  // Every reader of the Mic is listed, on pair 0.
  zc_test::Child reader({"sh", "-c", "exec parec -d com.harkwell.mic > /dev/null"});
  ASSERT_TRUE(wait_status([&](const auto& s) {
    return s.driver.clients.size() == 1 && s.driver.clients[0].pid == reader.pid() &&
           s.driver.clients[0].pair == 0;
  })) << zc_core::json::to_compact(manager->status().driver);

  manager->set_routes({});
  ASSERT_TRUE(
      wait_status([](const auto& s) { return s.default_input_uid == "realmic"; }, kSessionManager));
  manager->shutdown();
  EXPECT_EQ(modules().find("harkwell.bridge"), std::string::npos) << modules();
}

// The children of a process (started by any of its threads), from /proc.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "children");
    for (pid_t p; in >> p;) out.push_back(p);
  }
  return out;
}

TEST_P(PulseBridge, GuardRestoresTheInputAfterAKillAndTheNextStartCleansUp) {
  install_pair();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ::setenv("XDG_DATA_HOME", server_->dir().c_str(), 1);
  auto player = play({"--latency-ms", "200", "--amplitude", "0.5", "tone", "1000"});
  ASSERT_TRUE(wait_playing(player.pid()));
  zc_test::Child desktop({ZC_BRIDGE_CRASH_HELPER, kPlayer}, true);
  ASSERT_EQ(desktop.read_line(10s), "ready");
  ASSERT_EQ(default_source(), "com.harkwell.mic");
  const auto kids = children_of(desktop.pid());
  ASSERT_EQ(kids.size(), 1u) << "the guard";
  const pid_t guard = kids[0];

  const auto killed = std::chrono::steady_clock::now();
  ::kill(desktop.pid(), SIGKILL);
  desktop.wait();
  int status = -1;
  ASSERT_EQ(::waitpid(guard, &status, 0), guard);
  const auto back = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(back, 1s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(default_source(), "realmic");

  // The killed run's route device is still loaded; the next start removes and counts it.
  EXPECT_NE(modules().find("harkwell.bridge"), std::string::npos);
  zc_test::LogCapture log;
  start({});
  EXPECT_EQ(log.count("removed stale audio bridge devices count=2"), 1u) << log.text();
  EXPECT_EQ(modules().find("harkwell.bridge"), std::string::npos) << modules();
  ::unsetenv("XDG_DATA_HOME");
}

class PulseBridgeWithoutServer : public ::testing::TestWithParam<zc_test::ServerKind> {};
INSTANTIATE_TEST_SUITE_P(Servers, PulseBridgeWithoutServer,
                         ::testing::ValuesIn(zc_test::kServerKinds), server_param_name);

TEST_P(PulseBridgeWithoutServer, StartsIdleAndRecoversWithTheServer) {
  const auto server_ptr = zc_test::make_sound_server(GetParam(), false);
  auto& server = *server_ptr;
  const zc_capture_macos::Platform platform = platform_on(server.dir() / "applications");
  auto manager =
      bridge::BridgeManager::start(platform, {player_route("Room", true)}, std::nullopt, nullptr);
  std::this_thread::sleep_for(200ms);
  auto s = manager->status();
  ASSERT_EQ(s.routes.size(), 1u);
  EXPECT_FALSE(s.routes[0].live);
  EXPECT_FALSE(s.driver.installed);
  EXPECT_EQ(s.driver.route_id, std::nullopt);
  EXPECT_EQ(s.default_input_uid, std::nullopt);

  server.start();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!manager->status().routes[0].live && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(manager->status().routes[0].live);
  manager->shutdown();
}

}  // namespace
}  // namespace zc_capture_test
