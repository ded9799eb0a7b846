// The zero-setup mode on the simulated layer with the driver hosted as its virtual device: the
// mode's transitions, the saved input and its restore, the guard's keeping, and the guard mode's
// command line and choice of input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "bridge_fixture.hpp"
#include "zc_capture_macos/bridge/guard.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_capture_test {
namespace {

using Saved = std::vector<std::optional<std::string>>;

class ZeroSetupTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    install();
  }
  bridge::DriverStatus driver() { return manager->status().driver; }
  // A guard program that only waits, and the pid of the guard the bridge last started.
  std::filesystem::path guard_program() {
    const auto path = tree.apps() / "guard.sh";
    std::ofstream(path) << "#!/bin/sh\nexec sleep 1000\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  static pid_t last_guard(const zc_test::LogCapture& log) {
    pid_t pid = -1;
    for (const auto& line : log.lines()) {
      const auto at = line.find("crash guard started pid=");
      if (at != std::string::npos) pid = std::stoi(line.substr(at + 24));
    }
    return pid;
  }
  static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
};

TEST_F(ZeroSetupTest, ModeFollowsRoutesUserChoiceAndDriver) {
  const BridgeRoute web = route("w", "Web", {kPlayer});
  const BridgeRoute r1 = route("r1", "Room", {kPlayer}, true);
  const BridgeRoute r2 = route("r2", "Hall", {kOther}, true);

  start({web, r1, r2});
  auto d = driver();
  EXPECT_EQ(d.route_id, "r1") << "the first route with application targets";
  EXPECT_TRUE(d.active);
  EXPECT_TRUE(d.installed);
  EXPECT_EQ(d.error, std::nullopt);
  EXPECT_EQ(default_uid(), "com.harkwell.mic");
  EXPECT_EQ(saved_calls, (Saved{"realmic"}));
  EXPECT_EQ(d.clients, std::vector<bridge::driver::DriverClient>{});

  // The feed runs: a sine of the player reaches the peak of the next pass.
  std::vector<float> sine(4800);
  for (std::size_t i = 0; i < sine.size(); ++i)
    sine[i] = 0.25f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
  sim->play(player, sine);
  sim->run_cycles(10);
  pass();
  EXPECT_NEAR(driver().feed_peak, 0.25f, 0.01f);
  pass();
  EXPECT_EQ(driver().feed_peak, 0.0f);

  // The user picks another input: it is saved and the Mic comes back.
  const auto usb = sim->add_device("usbmic", "USB Mic", 1);
  sim->set_default_input(usb);
  pass();
  EXPECT_EQ(default_uid(), "com.harkwell.mic");
  EXPECT_EQ(saved_calls, (Saved{"realmic", "usbmic"}));

  // Only web targets: off, and the user's input is back.
  set_routes({web});
  d = driver();
  EXPECT_EQ(d.route_id, std::nullopt);
  EXPECT_FALSE(d.active);
  EXPECT_EQ(default_uid(), "usbmic");
  EXPECT_EQ(saved_calls, (Saved{"realmic", "usbmic", std::nullopt}));
  EXPECT_EQ(sim->live_objects(), 2u) << "only the web route's device and tap";

  // Driver removed while serving: off; the Mic went with it, so nothing is switched back.
  set_routes({r1});
  EXPECT_EQ(default_uid(), "com.harkwell.mic");
  sim->remove_virtual_device();
  pass();
  d = driver();
  EXPECT_FALSE(d.installed);
  EXPECT_EQ(d.route_id, std::nullopt);
  EXPECT_EQ(default_uid(), std::nullopt);
  EXPECT_EQ(saved_calls.back(), std::nullopt);

  // Driver back, no default input at all: the Mic becomes the default and nothing is saved.
  const auto calls = saved_calls.size();
  install();
  pass();
  EXPECT_TRUE(driver().active);
  EXPECT_EQ(default_uid(), "com.harkwell.mic");
  EXPECT_EQ(saved_calls.size(), calls);
}

TEST_F(ZeroSetupTest, FeedFailureIsReportedAndRetried) {
  zc_test::LogCapture log;
  sim->fail(zc_capture_macos::SimAudioSystem::Step::IoProc, 5);
  start({route("r1", "Room", {kPlayer}, true)});
  pass();
  auto d = driver();
  EXPECT_EQ(d.route_id, "r1");
  EXPECT_FALSE(d.active);
  EXPECT_EQ(d.error, "io proc: simulated failure (5)");
  EXPECT_EQ(log.count("audio bridge zero-setup mode failed"), 1u);
  sim->clear(zc_capture_macos::SimAudioSystem::Step::IoProc);
  pass();
  d = driver();
  EXPECT_TRUE(d.active);
  EXPECT_EQ(d.error, std::nullopt);
}

TEST_F(ZeroSetupTest, GuardFollowsTheSavedInput) {
  zc_test::LogCapture log;
  start({route("r1", "Room", {kPlayer}, true)});
  EXPECT_EQ(log.count("crash guard started"), 0u) << "no guard program yet";
  manager->set_guard_exe(guard_program());
  ASSERT_TRUE(clock->settle());
  const pid_t first = last_guard(log);
  EXPECT_TRUE(alive(first));
  pass();
  EXPECT_EQ(log.count("crash guard started"), 1u) << "kept while the saved input stays";

  const auto usb = sim->add_device("usbmic", "USB Mic", 1);
  sim->set_default_input(usb);
  pass();
  const pid_t second = last_guard(log);
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(alive(second));

  set_routes({});
  EXPECT_EQ(default_uid(), "usbmic");
  EXPECT_FALSE(alive(second)) << "killed after a successful restore";
}

TEST_F(ZeroSetupTest, FailedRestoreKeepsTheGuardPastShutdown) {
  zc_test::LogCapture log;
  start({route("r1", "Room", {kPlayer}, true)}, "gone-mic");
  // Left by a crash: the Mic is the default already, the persisted input stays saved.
  EXPECT_EQ(saved_calls, (Saved{"realmic"}));
  manager->set_guard_exe(guard_program());
  ASSERT_TRUE(clock->settle());
  const pid_t guard = last_guard(log);
  ASSERT_TRUE(alive(guard));

  // Nothing to go back to: the restore fails, the guard stays, also past shutdown.
  sim->remove_device(realmic);
  set_routes({});
  EXPECT_EQ(driver().error, "no microphone to restore");
  EXPECT_EQ(default_uid(), "com.harkwell.mic");
  EXPECT_TRUE(alive(guard));
  manager->shutdown();
  EXPECT_EQ(log.count("could not restore the default input"), 1u);
  manager.reset();
  EXPECT_TRUE(alive(guard));
  ::kill(guard, SIGKILL);
  ::waitpid(guard, nullptr, 0);
}

TEST_F(ZeroSetupTest, PersistedInputIsRestoredWhenTheModeStaysOff) {
  sim->set_default_input(sim->device_by_uid("com.harkwell.mic"));
  start({}, "realmic");
  EXPECT_EQ(default_uid(), "realmic");
  EXPECT_EQ(saved_calls, (Saved{std::nullopt}));
}

// A pid that no longer names a process.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(ZeroSetupTest, GuardModeCommandLine) {
  const std::string dead = std::to_string(ended_pid());
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
  };
  const std::vector<Case> cases = {
      {{"desktop"}, std::nullopt},
      {{"desktop", "--other", "12", "x"}, std::nullopt},
      {{"desktop", "--audio-bridge-guard"}, 2},
      {{"desktop", "--audio-bridge-guard", "12a", "realmic"}, 2},
      {{"desktop", "--audio-bridge-guard", "12"}, 2},
      {{"desktop", "--audio-bridge-guard", "-1", "realmic"}, 2},
      {{"desktop", "--audio-bridge-guard", "0", "realmic"}, 2},
      {{"desktop", "--audio-bridge-guard", "2147483648", "realmic"}, 2},
      {{"desktop", "--audio-bridge-guard", "++12", "realmic"}, 2},
      {{"desktop", "--audio-bridge-guard", "+" + dead, "realmic", "more"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(bridge::guard::run_guard(c.args, platform()), c.code);
  }
  const char* argv[] = {"desktop", "--audio-bridge-guard", "x", "realmic"};
  EXPECT_EQ(bridge::guard::run_from_args(4, argv), 2);
  EXPECT_EQ(bridge::guard::run_from_args(1, argv), std::nullopt);
}

TEST_F(ZeroSetupTest, GuardModeChoosesTheInput) {
  const auto mic = *sim->device_by_uid("com.harkwell.mic");
  const auto run = [&](const std::string& saved) {
    return bridge::guard::run_guard(
        {"desktop", "--audio-bridge-guard", std::to_string(ended_pid()), saved}, platform());
  };
  struct Case {
    const char* what;
    std::string saved;
    bool mic_default;
    std::optional<std::string> expect_default;
    int code;
  };
  sim->add_device("com.harkwell.bridge.r1", "Harkwell 音频桥 · Room", 2);
  sim->add_device("aaa-mono", "Zed Mono", 1);
  const std::vector<Case> cases = {
      {"saved device back", "aaa-mono", true, "aaa-mono", 0},
      {"saved gone: the first real whole device", "gone", true, "realmic", 0},
      {"user chose another input", "aaa-mono", false, "realmic", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim->set_default_input(c.mic_default ? std::optional(mic) : std::optional(realmic));
    EXPECT_EQ(run(c.saved), c.code);
    EXPECT_EQ(default_uid(), c.expect_default);
  }
  sim->remove_device(realmic);
  sim->remove_device(*sim->device_by_uid("aaa-mono"));
  sim->set_default_input(mic);
  EXPECT_EQ(run("gone"), 1) << "only our own devices";
  EXPECT_EQ(default_uid(), "com.harkwell.mic");
}

}  // namespace
}  // namespace zc_capture_test
