// The program's own playback on a private sound server: a stream played by a process the program
// started is not offered for recording, unless that process is an application of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "pulse_fixture.hpp"

namespace zc_capture_test {
namespace pulse_own_playback_test {

class PulseOwnPlayback : public PulseTest {
 protected:
  // Whether a listing of this test program's platform, claiming its children or not, has an
  // application holding `pid`.
  bool listed(pid_t pid, bool own_children) {
    auto platform = platform_;
    platform.own_children = own_children;
    const auto apps = zc_capture_macos::list_apps(platform);
    return std::any_of(apps.begin(), apps.end(), [pid](const AppAudioInfo& app) {
      return std::find(app.pids.begin(), app.pids.end(), pid) != app.pids.end();
    });
  }
};
INSTANTIATE_TEST_SUITE_P(Servers, PulseOwnPlayback, ::testing::ValuesIn(zc_test::kServerKinds),
                         server_param_name);

TEST_P(PulseOwnPlayback, TheProgramsPlaybackIsNotOfferedButAnApplicationItOpenedIs) {
  // This test program stands for the desktop: the player it starts plays as its web view does.
  auto ours = play({"--latency-ms", "200", "tone", "440"});
  // Seen on the server first, by a listing that claims nothing.
  ASSERT_TRUE(wait_playing(ours.pid())) << "the player's stream never showed";
  EXPECT_FALSE(listed(ours.pid(), true));

  // A player installed with a desktop entry of its own is an application the program opened.
  const fs::path installed = server_->dir() / "example-player";
  fs::copy_file(zc_test::SoundServer::player(), installed);
  fs::permissions(installed, fs::perms::owner_all);
  std::ofstream(apps_dir_ / "org.example.Player.desktop")
      << "[Desktop Entry]\nType=Application\nName=Example Player\nExec=" << installed.string()
      << " tone 1000\n";
  zc_test::Child opened({installed.string(), "--latency-ms", "200", "tone", "1000"}, true);
  ASSERT_TRUE(wait_playing(opened.pid())) << "the opened player's stream never showed";
  EXPECT_TRUE(listed(opened.pid(), true));
  EXPECT_FALSE(listed(ours.pid(), true));
}

}  // namespace pulse_own_playback_test
}  // namespace zc_capture_test
